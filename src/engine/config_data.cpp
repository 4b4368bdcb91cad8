// The built-in defaults the engine configuration is built from first (the
// option catalogue beside them is in aria2/option_catalog.cpp).

#include <string_view>

namespace kestrune::engine::detail {

// Supplies the engine's default options as one static text of name=value lines, grouped under
// headings. The view points at a string literal, so it stays valid for the whole run of the
// program. Declaring it extern first matters because a const at namespace scope is otherwise
// private to its source file, and other files could not link to it.
extern const std::string_view kBuiltinEngineConf;

// Everything between the raw string's delimiters is data, including the lines starting with #, so
// editing a remark there changes the constant. The text ends at the first closing parenthesis
// followed directly by a double quote, so no value or remark may contain that pair.
const std::string_view kBuiltinEngineConf =
    R"(# Kestrune built-in engine settings. Every start writes these first; the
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

}  // namespace kestrune::engine::detail
