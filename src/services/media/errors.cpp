/*
 * Turns media error codes into text, HTTP statuses and JSON replies, and holds the request guard
 * and the decimal reader that report failures with those codes. Two parallel tables, indexed by
 * the numeric value of the code, drive the conversions, so their order must follow the enum. A
 * route passes the code of a failed guard to the reply builder, which looks up both tables.
 */
#include "services/media/errors.h"

#include <array>
#include <limits>
#include <string>

#include "net/http_server.h"
#include "services/http_routes/access.h"

namespace kestrune::media {

namespace {

// A new code needs an entry at the same position here, in kStatuses and in the list in json_enum.
constexpr std::array<std::string_view, 13> kTexts{
    "unsupported_source",
    "protected_media",
    "authentication_required",
    "source_expired",
    "unsupported_selection",
    "probe_failed",
    "expired",
    "not_found",
    "conflict",
    "integration_unavailable",
    "unavailable",
    "api_auth_failed",
    "origin_denied",
};

constexpr std::array<unsigned, 13> kStatuses{422, 422, 422, 422, 422, 422, 410,
                                             404, 409, 503, 503, 401, 403};

// Below 2^53: every such integer is exact in a JSON number of the extension.
constexpr std::uint64_t kSafeIntegerLimit = std::uint64_t{1} << 53;

}  // namespace

std::string_view media_error_text(MediaErrorCode code) {
  // A value outside the enum makes at() throw std::out_of_range.
  return kTexts.at(static_cast<std::size_t>(code));
}

std::optional<MediaErrorCode> media_error_from_text(std::string_view text) {
  for (std::size_t i = 0; i < kTexts.size(); ++i) {
    if (kTexts[i] == text) return static_cast<MediaErrorCode>(i);
  }
  return std::nullopt;
}

unsigned media_error_status(MediaErrorCode code) {
  return kStatuses.at(static_cast<std::size_t>(code));
}

net::HttpServerResponse media_error_response(MediaErrorCode code) {
  std::string body = "{\"error\":\"";
  body += media_error_text(code);
  body += "\"}";
  net::HttpServerResponse response =
      http_api::json_response(media_error_status(code), std::move(body));
  response.headers.push_back({"cache-control", "no-store"});
  return response;
}

MediaResult<void> authorize_extension_request(App& app, const net::HttpServerRequest& request) {
  // A request without an Origin header skips this check and still has to pass the token check.
  if (const std::string* origin = request.header("origin")) {
    if (!http_api::is_printable_header_value(*origin) ||
        !http_api::is_allowed_extension_origin(*origin)) {
      return std::unexpected(MediaErrorCode::OriginDenied);
    }
  }
  const std::string secret = http_api::extension_api_secret(app);
  if (secret.empty()) return std::unexpected(MediaErrorCode::ApiAuthFailed);
  if (http_api::check_bearer_token(app, request, secret) != 0) {
    return std::unexpected(MediaErrorCode::ApiAuthFailed);
  }
  return {};
}

MediaResult<std::uint64_t> parse_safe_integer(std::string_view text) {
  // Drops one sign only: "+7" gives 7, while "+" and "++7" fail.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::unexpected(MediaErrorCode::ProbeFailed);
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::unexpected(MediaErrorCode::ProbeFailed);
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Stops long before 64 bits could overflow.
    value = value * 10 + digit;
    // Checked after each digit, so value is below 2^53 before the next multiplication and the
    // result stays below 2^57. 9007199254740991 passes and 9007199254740992 is refused.
    if (value >= kSafeIntegerLimit) return std::unexpected(MediaErrorCode::ProbeFailed);
  }
  return value;
}

// The unnamed pointer only selects the overload by type and is never read.
const kestrune::record_io::EnumDesc& json_enum(const MediaErrorCode*) {
  static const kestrune::record_io::EnumDesc desc =
      kestrune::record_io::enumeration<MediaErrorCode>(
          {kTexts[0], kTexts[1], kTexts[2], kTexts[3], kTexts[4], kTexts[5], kTexts[6], kTexts[7],
           kTexts[8], kTexts[9], kTexts[10], kTexts[11], kTexts[12]});
  return desc;
}

}  // namespace kestrune::media
