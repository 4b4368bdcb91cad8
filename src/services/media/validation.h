#pragma once
// The checks a browser-reported media source passes before the engine sees
// it: URL schemes and lengths, text lengths, request contexts and their
// headers, and the captured input plan. Anything outside the limits refuses
// the whole source with unsupported_source; nothing is trimmed or repaired,
// and no check says which item failed.
//
//   auto ports = co_await media::program_loopback_ports(app);
//   if (auto ok = media::validate_media_source(request.source, ports); !ok) ...
//   auto hint = media::media_filename_hint(request.source);   // {"Concert", "title"}
//
// The engine fetches what a source names with the headers the source gives,
// so a source must not point it back at this program: a URL the engine would
// fetch whose host is this machine (loopback or unspecified address,
// "localhost") on the extension API port or the engine's RPC port is refused.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/awaitable.h"
#include "net/url.h"
#include "services/media/errors.h"
#include "services/media/records.h"

namespace kestrune {
class App;
}

namespace kestrune::media {

inline constexpr std::size_t kMaxUrlBytes = 16'384;
inline constexpr std::size_t kMaxTitleUnits = 512;     // UTF-16 units
inline constexpr std::size_t kMaxFilenameUnits = 255;  // UTF-16 units
inline constexpr std::size_t kMaxMimeBytes = 128;
inline constexpr std::size_t kMaxRequestContexts = 8;
inline constexpr std::size_t kMaxHeadersPerContext = 32;
inline constexpr std::size_t kMaxHeaderNameBytes = 128;
inline constexpr std::size_t kMaxHeaderValueBytes = 8'192;
inline constexpr std::size_t kMaxContextHeaderBytes = 16'384;
inline constexpr std::size_t kMaxManifests = 32;
inline constexpr std::size_t kMaxManifestBytes = 2'097'152;  // 2 MiB
inline constexpr std::size_t kMaxInputTracks = 32;
inline constexpr std::size_t kMaxTrackIdBytes = 128;
inline constexpr std::size_t kMaxTrackUrls = 10'000;
inline constexpr std::uint64_t kMaxTrackOffsetMs = 31'536'000'000;  // 365 days
inline constexpr std::size_t kMaxInputKeys = 64;

// At most 16,384 bytes, an absolute URL by the WHATWG rules, scheme http or
// https, no user name and no password.
[[nodiscard]] MediaResult<net::Url> validate_source_url(std::string_view text);

// Exactly 32 characters, each 0-9, a-f or A-F.
[[nodiscard]] bool is_hex32(std::string_view text);

// True when `url` reaches this machine (127.0.0.0/8, ::1, 0.0.0.0, ::, an
// IPv4-mapped form of those, "localhost" or a name under it) on one of `ports`.
[[nodiscard]] bool is_program_endpoint(const net::Url& url, std::span<const std::uint16_t> ports);

// Counts and limits first (33 manifests fail before any manifest is looked
// at), then each manifest, track and key in order. `reserved_ports` as for
// is_program_endpoint.
[[nodiscard]] MediaResult<void> validate_input_plan(
    const InputPlan& plan, std::span<const std::uint16_t> reserved_ports = {});
// The input plan first, then url, pageUrl, title, filename, mime and the
// request contexts with their headers.
[[nodiscard]] MediaResult<void> validate_media_source(
    const Source& source, std::span<const std::uint16_t> reserved_ports = {});

// The ports through which this program can be reached on this machine: the
// extension API (the bound port and the configured one) and the engine's RPC
// port (as the engine client uses it).
[[nodiscard]] awaitable<std::vector<std::uint16_t>> program_loopback_ports(App& app);

// The file name the engine is to give a probe's download ("filename-hint" and
// "filename-hint-source"): the title without leading and trailing Unicode
// white space when that is not empty ("title"), else the suggested file name
// ("suggested"). Titles and suggestions come from web pages, so the hint must
// pass sanitize_download_filename: characters it refuses in a title (path
// separators, controls, < > : " | ? *) become "_" and a trailing dot or space
// is dropped; a suggested name it refuses gives the empty hint.
struct FilenameHint {
  std::string text;
  std::string source;  // "title" or "suggested"
  friend bool operator==(const FilenameHint&, const FilenameHint&) = default;
};
[[nodiscard]] FilenameHint media_filename_hint(const Source& source);

}  // namespace kestrune::media
