/*
 * Decides whether a source reported by the browser may go to the engine, and chooses a file name
 * hint for it. validate_media_source checks the input plan, the URLs, the text lengths and the
 * request contexts, and stops at the first failure. URLs to be fetched pass through
 * check_fetched_url, which adds the test for this program's own endpoints to the plain URL check.
 * That test needs the ports from program_loopback_ports: with an empty list it refuses nothing.
 */
#include "services/media/validation.h"

#include <algorithm>
#include <array>
#include <unordered_set>

#include "app/app.h"
#include "aria2/rpc.h"
#include "net/ip.h"
#include "net/text.h"
#include "services/download_options/browser_options.h"
#include "services/http_routes/access.h"
#include "services/http_routes/state.h"
#include "services/media/assets.h"
#include "services/tasks/task_service.h"

namespace kestrune::media {

namespace {

const auto kRefused = std::unexpected(MediaErrorCode::UnsupportedSource);

// RFC 9110 section 5.6.2: tchar.
bool is_tchar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_field_name(std::string_view name) {
  // all_of is true for an empty range, so the empty name needs its own test. An empty value, by
  // contrast, is accepted below.
  return !name.empty() && std::all_of(name.begin(), name.end(), is_tchar);
}

// Tab, visible ASCII, or any byte of a UTF-8 sequence; no other control.
bool is_field_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    // char may be signed, in which case bytes from 0x80 up would compare as negative without this
    // cast.
    const auto b = static_cast<unsigned char>(ch);
    return b == '\t' || (b >= 0x20 && b <= 0x7e) || b >= 0x80;
  });
}

// Hop-by-hop, framing and conditional headers are the engine's own business:
// everything a forwarded browser header may not carry, and ranges, encodings
// and conditions besides.
bool is_refused_header(std::string_view lowered_name) {
  // The comparisons are exact, so the name must already be in lower case: "Range" would not match
  // "range". check_request_context lowers it first.
  if (downloads::is_forbidden_forwarded_header(lowered_name)) return true;
  return lowered_name == "range" || lowered_name == "accept-encoding" ||
         lowered_name.starts_with("if-");
}

// A URL the engine will fetch: valid, and not this program. A captured
// stream of the serving route is the one exception where the input plan
// allows it: the engine reads it with the capture's own token, never with
// the API secret (prepare_source_for_engine).
MediaResult<void> check_fetched_url(std::string_view text, std::span<const std::uint16_t> ports,
                                    bool capture_allowed = false) {
  auto url = validate_source_url(text);
  if (!url) return std::unexpected(url.error());
  // The exception needs both the caller's permission and a URL that carries a capture id.
  // Manifests and tracks give that permission; keys and the source's main URL do not.
  if (is_program_endpoint(*url, ports) && !(capture_allowed && capture_id_from_url(text))) {
    return kRefused;
  }
  return {};
}

MediaResult<void> check_request_context(const RequestContext& context) {
  if (context.headers.size() > kMaxHeadersPerContext) return kRefused;
  std::size_t total = 0;
  std::unordered_set<std::string> names;
  for (const RequestHeader& header : context.headers) {
    // Lowering the name makes "Cookie" and "cookie" count as duplicates in the set below.
    std::string name = net::ascii_lowercase(header.name);
    total += name.size() + header.value.size();
    // The total covers names and values together. Two headers with values of 8,192 bytes each pass
    // the limit for one value, but their names push the sum over 16,384, so the context is
    // refused.
    if (total > kMaxContextHeaderBytes || name.size() > kMaxHeaderNameBytes) return kRefused;
    if (header.value.size() > kMaxHeaderValueBytes) return kRefused;
    if (names.contains(name)) return kRefused;
    if (!is_field_name(name) || !is_field_value(header.value) || is_refused_header(name)) {
      return kRefused;
    }
    names.insert(std::move(name));
  }
  return {};
}

// The characters sanitize_download_filename refuses inside a name become "_".
std::string replace_refused_characters(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    // In UTF-8 the C1 controls are 0xC2 followed by 0x80 to 0x9F. Both bytes become a single "_",
    // while other sequences such as C2 A0 are copied whole.
    if (b == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
      out.push_back('_');  // a C1 control
      ++i;
    } else if (b < 0x20 || b == 0x7f ||
               std::string_view("\\/:<>\"|?*").find(s[i]) != std::string_view::npos) {
      out.push_back('_');
    } else {
      out.push_back(s[i]);
    }
  }
  while (!out.empty() && (out.back() == ' ' || out.back() == '.')) out.pop_back();
  // "AC/DC: Live." comes out as "AC_DC_ Live". A name made only of dots and spaces comes out
  // empty, which the caller has to handle.
  return out;
}

}  // namespace

MediaResult<net::Url> validate_source_url(std::string_view text) {
  // Checked before parsing, so an oversized text costs no parsing work.
  if (text.size() > kMaxUrlBytes) return kRefused;
  auto url = net::Url::parse(text);
  if (!url) return kRefused;
  if (url->scheme() != "http" && url->scheme() != "https") return kRefused;
  if (!url->username().empty() || !url->password().empty()) return kRefused;
  return std::move(*url);
}

bool is_hex32(std::string_view text) {
  return text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

bool is_program_endpoint(const net::Url& url, std::span<const std::uint16_t> ports) {
  if (ports.empty() || !url.host()) return false;
  const auto port = url.port_or_known_default();
  if (!port || std::find(ports.begin(), ports.end(), *port) == ports.end()) return false;
  const net::Host& host = *url.host();
  switch (host.kind) {
    case net::Host::Kind::Domain: {
      // RFC 6761: "localhost" and every name under it; the root label's dot changes nothing.
      std::string_view name = host.text;
      if (name.ends_with('.')) name.remove_suffix(1);
      // The leading dot in the suffix keeps a name such as "notlocalhost" from matching.
      return name == "localhost" || name.ends_with(".localhost");
    }
    case net::Host::Kind::Ipv4: {
      const auto ip = net::IpAddress::v4(host.ipv4);
      return ip.is_loopback() || ip.is_unspecified();
    }
    case net::Host::Kind::Ipv6: {
      auto ip = net::IpAddress::v6(host.ipv6);
      if (auto mapped = ip.ipv4_mapped()) ip = *mapped;
      return ip.is_loopback() || ip.is_unspecified();
    }
    case net::Host::Kind::Opaque:
    case net::Host::Kind::Empty:
      return false;
  }
  return false;
}

MediaResult<void> validate_input_plan(const InputPlan& plan,
                                      std::span<const std::uint16_t> reserved_ports) {
  if (plan.manifests.size() > kMaxManifests || plan.tracks.size() > kMaxInputTracks ||
      plan.keys.size() > kMaxInputKeys) {
    return kRefused;
  }
  // The set holds views into the plan's own strings, which stay in place because the plan is not
  // changed here.
  std::unordered_set<std::string_view> manifest_urls;
  for (const CapturedManifest& manifest : plan.manifests) {
    if (auto ok = check_fetched_url(manifest.url, reserved_ports, true); !ok) return ok;
    if (manifest.content.empty() || manifest.content.size() > kMaxManifestBytes ||
        manifest.content.find('\0') != std::string::npos) {
      return kRefused;
    }
    // Duplicates are found by exact text, so two spellings of one address count as two manifests.
    if (!manifest_urls.insert(manifest.url).second) return kRefused;
  }
  std::unordered_set<std::string_view> track_ids;
  for (const InputTrack& track : plan.tracks) {
    if (track.offset_ms > kMaxTrackOffsetMs) return kRefused;
    if (track.id.empty() || track.id.size() > kMaxTrackIdBytes) return kRefused;
    // Ids must be unique across the whole plan, even between tracks of different types.
    if (!track_ids.insert(track.id).second) return kRefused;
    if (track.type != "video" && track.type != "audio" && track.type != "muxed" &&
        track.type != "subtitle") {
      return kRefused;
    }
    if (track.urls.empty() || track.urls.size() > kMaxTrackUrls) return kRefused;
    for (const std::string& url : track.urls) {
      if (auto ok = check_fetched_url(url, reserved_ports, true); !ok) return ok;
    }
  }
  for (const InputKey& key : plan.keys) {
    // A key may come without a URL, and then there is nothing to check as a fetch target.
    if (!key.url.empty()) {
      if (auto ok = check_fetched_url(key.url, reserved_ports); !ok) return ok;
    }
    if (!is_hex32(key.key)) return kRefused;
    // The key itself is required, but the iv may be left empty; is_hex32 would refuse an empty
    // text.
    if (!key.iv.empty() && !is_hex32(key.iv)) return kRefused;
  }
  return {};
}

MediaResult<void> validate_media_source(const Source& source,
                                        std::span<const std::uint16_t> reserved_ports) {
  if (auto ok = validate_input_plan(source.input, reserved_ports); !ok) return ok;
  if (auto ok = check_fetched_url(source.url, reserved_ports); !ok) return ok;
  // The page is only named, never fetched.
  if (auto page = validate_source_url(source.page_url); !page) return kRefused;
  // Counted in UTF-16 units, not bytes: an emoji beyond U+FFFF takes four bytes but two units, so
  // 256 of them fill the limit of 512.
  if (utf16_length(source.title) > kMaxTitleUnits) return kRefused;
  if (utf16_length(source.filename) > kMaxFilenameUnits) return kRefused;
  if (source.mime.size() > kMaxMimeBytes) return kRefused;
  if (source.request_contexts.size() > kMaxRequestContexts) return kRefused;
  std::vector<std::string> origins;
  for (const RequestContext& context : source.request_contexts) {
    auto url = validate_source_url(context.url);
    if (!url) return kRefused;
    if (is_program_endpoint(*url, reserved_ports)) return kRefused;
    std::string origin = url->origin();
    if (std::find(origins.begin(), origins.end(), origin) != origins.end()) return kRefused;
    origins.push_back(std::move(origin));
    if (auto ok = check_request_context(context); !ok) return ok;
  }
  return {};
}

awaitable<std::vector<std::uint16_t>> program_loopback_ports(App& app) {
  std::vector<std::uint16_t> ports;
  // Added whatever state the server is in, so the list is never empty. Repeated ports do no harm,
  // since the list is only searched for membership.
  ports.push_back(http_api::extension_api_port(app));
  // A restart of the API holds its lock while it waits for requests in
  // progress, a media request among them: never wait for it here.
  if (auto* api = app.state<http_api::HttpApiState>()) {
    // When the lock is taken or no server is running, the bound port is simply left out.
    if (auto guard = api->lock.try_lock(); guard && api->server) {
      ports.push_back(api->server->port);
    }
  }
  if (auto* task_service = app.state<tasks::TaskServiceState>()) {
    const aria2::RpcSettings settings = co_await aria2::current_rpc_client(task_service->rpc);
    ports.push_back(settings.port);
  }
  co_return ports;
}

FilenameHint media_filename_hint(const Source& source) {
  const std::string_view title = net::trim_unicode_whitespace(source.title);
  if (!title.empty()) {
    std::string hint = replace_refused_characters(title);
    // A title of "..." is not empty after trimming but becomes so after the replacement, and the
    // suggested file name is then tried.
    if (!hint.empty() && downloads::sanitize_download_filename(hint)) {
      return FilenameHint{std::move(hint), "title"};
    }
  }
  if (downloads::sanitize_download_filename(source.filename)) {
    // The name is passed on unchanged: here sanitize_download_filename only serves as a yes or no
    // test.
    return FilenameHint{source.filename, "suggested"};
  }
  return FilenameHint{"", "suggested"};
}

std::size_t utf16_length(std::string_view text) {
  // Continuation bytes, 0x80 to 0xBF, add nothing. "é" (C3 A9) counts 1 and an emoji starting with
  // F0 counts 2, so the two together give 3.
  std::size_t units = 0;
  for (const char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x80 || b >= 0xc0) ++units;  // a character starts here
    if (b >= 0xf0) ++units;              // beyond U+FFFF: a surrogate pair
  }
  return units;
}

}  // namespace kestrune::media
