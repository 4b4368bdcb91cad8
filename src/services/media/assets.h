#pragma once
// Capture assets: up to 32 numbered byte streams that the browser extension
// uploads under a capture id it chooses, in resumable chunks, then seals. The
// state of a capture is its directory under media-captures in the application
// data directory: absent, open (the directory), sealed (the `sealed` marker).
//
//   POST   /media/v2/assets/{id}            create (an open capture)
//   PUT    /media/v2/assets/{id}/{stream}   one chunk, at "x-upload-offset"
//   POST   /media/v2/assets/{id}/seal       seal: the streams become read-only
//   GET    /media/v2/assets/{id}/{stream}   a sealed stream, ranges and conditions
//   DELETE /media/v2/assets/{id}            remove an open capture
//
// The engine reads sealed streams without the API secret: each capture has a
// random serving token (the file `token` in its directory, made at creation)
// and the engine's URL carries it in place of the bare stream index,
// /media/v2/assets/{id}/{token}-{stream}. Only the serving route accepts it,
// and only while the capture exists. `prepare_source_for_engine` rewrites the
// capture URLs of a source into that form before they reach the engine, so
// the secret never lands in a task's options (the engine saves them in its
// session and answers them to getOption).
//
// Limits beyond the stream rules: a capture's streams together hold at most
// `mediaCaptureMaxBytes` (a preference, 8 GiB by default); a chunk that would
// leave less than 1 GiB free on the data volume is refused; at most 16
// captures are open at once. Capture directories are 0700, their files 0600.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/awaitable.h"
#include "app/sync.h"
#include "services/http_routes/route.h"
#include "services/media/errors.h"
#include "services/media/uuid.h"

namespace kestrune {
class App;
}

namespace kestrune::media {

struct Source;

inline constexpr std::string_view kCaptureRootName = "media-captures";
inline constexpr std::string_view kSealMarkerName = "sealed";
inline constexpr std::string_view kSealMarkerContent = "sealed";
inline constexpr std::string_view kServingTokenName = "token";
inline constexpr unsigned kCaptureStreamCount = 32;       // streams 0 to 31
inline constexpr std::size_t kMaxChunkBytes = 1'048'576;  // 1 MiB
inline constexpr std::uint64_t kMaxStreamBytes = std::uint64_t{1} << 36;
inline constexpr std::uint64_t kDefaultCaptureMaxBytes = std::uint64_t{8} << 30;   // 8 GiB
inline constexpr std::uint64_t kCaptureFreeSpaceReserve = std::uint64_t{1} << 30;  // 1 GiB
inline constexpr std::size_t kMaxOpenCaptures = 16;
inline constexpr std::string_view kCaptureMaxBytesKey = "mediaCaptureMaxBytes";
inline constexpr std::string_view kCaptureContentType = "application/octet-stream";

// Managed state, optional: the limits of the disk checks. Absent in
// production, where the constants above hold; tests register it to reach the
// limits without filling a disk.
struct CaptureLimits {
  std::uint64_t free_space_reserve = kCaptureFreeSpaceReserve;
  std::size_t max_open_captures = kMaxOpenCaptures;
};

// Serialises every change to captures (chunk upload, seal, delete, create)
// and the sweep, across the whole process. Never taken with the operations lock.
[[nodiscard]] AsyncMutex& capture_lock();

// media-captures/<canonical id> under the application data directory;
// unavailable when that directory cannot be resolved. Creates nothing.
[[nodiscard]] MediaResult<std::filesystem::path> capture_directory(App& app, const Uuid& id);
// media-captures under the application data directory.
[[nodiscard]] MediaResult<std::filesystem::path> capture_root(App& app);

// The capture a stream URL points at: http (not https), host exactly
// 127.0.0.1 or localhost (any port), path /media/v2/assets/<uuid>/<anything>.
[[nodiscard]] std::optional<Uuid> capture_id_from_url(std::string_view url);

// Rewrites, for the engine, every capture URL among the manifests and track
// URLs of the source's input plan to its serving-token form, and drops every
// request header whose value holds the extension API secret. A capture that
// does not exist (or has no token) keeps its URL: the engine then gets 401.
[[nodiscard]] awaitable<MediaResult<void>> prepare_source_for_engine(App& app, Source& source);

// An unsigned 8-bit stream index: optional "+", decimal digits (leading
// zeros allowed), at most 255.
[[nodiscard]] std::optional<std::uint8_t> parse_stream_index(std::string_view text);

// The five routes, for the media route set of the HTTP API.
[[nodiscard]] std::vector<http_api::Route> capture_asset_routes();

awaitable<net::HttpServerResponse> create_asset_route(http_api::RouteContext& context);
awaitable<net::HttpServerResponse> upload_asset_chunk_route(http_api::RouteContext& context);
awaitable<net::HttpServerResponse> seal_asset_route(http_api::RouteContext& context);
awaitable<net::HttpServerResponse> read_asset_stream_route(http_api::RouteContext& context);
awaitable<net::HttpServerResponse> delete_asset_route(http_api::RouteContext& context);

}  // namespace kestrune::media
