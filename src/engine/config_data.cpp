// The two constant texts the engine configuration is built from: the built-in
// defaults and the option catalogue (also shipped as data/aria2Options.json;
// a test keeps the two identical).

#include <string_view>

namespace kestrune::engine::detail {

extern const std::string_view kBuiltinEngineConf;
extern const std::string_view kEngineOptionCatalog;

const std::string_view kBuiltinEngineConf = R"(# Kestrune built-in engine settings. Every start writes these first; the
# user's engine options and the runtime options override them by name.

## RPC ##

# Run the JSON-RPC server.
enable-rpc=true
# Add "Access-Control-Allow-Origin: *" to RPC replies.
rpc-allow-origin-all=true
# Listen for RPC on the loopback interface only.
rpc-listen-all=false

## File system ##

# Checkpoint the engine's persistent state every 10 seconds.
state-save-interval=10
# Disk cache size.
disk-cache=64M
# File allocation method.
file-allocation=trunc
# No allocation for files smaller than this.
no-file-allocation-limit=64M
# Write unfinished and failed downloads to the session file every 10 seconds.
save-session-interval=10

## Task ##

# Share-only P2P downloads do not count as active downloads.
detach-share-only=true
# Verify the peer's certificate.
check-certificate=true
# Fail a download after 10 "file not found" answers without a byte received.
max-file-not-found=10
# Number of tries (0: unlimited).
max-tries=0
# Seconds between retries.
retry-wait=10
# Connection time-out in seconds.
connect-timeout=10
# Time-out in seconds.
timeout=10
# Send "Accept: deflate, gzip".
http-accept-gzip=true
# Do not apply the server's time stamp to the file.
remote-time=false
# No periodic progress summary.
summary-interval=0

## BT Task ##

# Local peer discovery.
bt-enable-lpd=true
# Prefer encrypted peer connections, accept plain ones.
bt-encryption=preferred
# Peers per torrent.
bt-max-peers=128
# Fetch the first and last piece of each file first.
bt-first-last-piece-first=true
# The engine manages its UPnP and NAT-PMP port mappings itself.
bt-port-mapping=true
# Do not seed files before their pieces are verified.
bt-seed-unverified=false
# IPv4 and IPv6 DHT.
enable-dht=true
# Peer exchange.
enable-peer-exchange=true
)";

const std::string_view kEngineOptionCatalog = R"({
  "engineOptions": [
    "all-proxy",
    "all-proxy-passwd",
    "all-proxy-user",
    "allow-overwrite",
    "auto-file-renaming",
    "bt-anonymous-mode",
    "bt-blocklist-scope",
    "bt-enable-lpd",
    "bt-encryption",
    "bt-exclude-tracker",
    "bt-external-ip",
    "bt-external-port",
    "bt-file-priority",
    "bt-first-last-piece-first",
    "bt-max-connections",
    "bt-max-peers",
    "bt-max-uploads",
    "bt-max-uploads-per-torrent",
    "bt-peer-id-prefix",
    "bt-port-mapping",
    "bt-proxy",
    "bt-rate-limit-overhead",
    "bt-tracker",
    "bt-transport",
    "bt-user-agent",
    "check-integrity",
    "checksum",
    "connect-timeout",
    "continue",
    "detach-share-only",
    "dir",
    "dry-run",
    "ed2k-listen-port",
    "ed2k-max-connections",
    "ed2k-preview-priority",
    "ed2k-server",
    "ed2k-udp-listen-port",
    "ed2k-upload-slots",
    "enable-dht",
    "enable-http-keep-alive",
    "enable-mmap",
    "enable-peer-exchange",
    "file-allocation",
    "force-sequential",
    "gid",
    "hash-check-only",
    "header",
    "http-accept-gzip",
    "http-no-cache",
    "http-passwd",
    "http-proxy",
    "http-proxy-passwd",
    "http-proxy-user",
    "http-user",
    "https-proxy",
    "https-proxy-passwd",
    "https-proxy-user",
    "index-out",
    "listen-port",
    "lowest-speed-limit",
    "max-concurrent-downloads",
    "max-download-limit",
    "max-file-not-found",
    "max-mmap-limit",
    "max-overall-download-limit",
    "max-overall-upload-limit",
    "max-tries",
    "max-upload-limit",
    "media",
    "media-audio",
    "media-format",
    "media-pause-after-probe",
    "media-record-time",
    "media-subtitles",
    "media-video",
    "no-file-allocation-limit",
    "no-netrc",
    "no-proxy",
    "out",
    "parameterized-uri",
    "pause",
    "pause-metadata",
    "piece-length",
    "realtime-chunk-checksum",
    "referer",
    "remote-time",
    "retry-wait",
    "rpc-listen-port",
    "rpc-secret",
    "seed-ratio",
    "seed-time",
    "select-file",
    "stream-max-connections",
    "stream-max-range-size",
    "timeout",
    "user-agent"
  ],
  "nonHotReloadable": [
    "checksum",
    "ed2k-listen-port",
    "ed2k-max-connections",
    "ed2k-server",
    "ed2k-udp-listen-port",
    "ed2k-upload-slots",
    "index-out",
    "out",
    "pause",
    "rpc-listen-port",
    "rpc-secret",
    "select-file"
  ]
}
)";

}  // namespace kestrune::engine::detail
