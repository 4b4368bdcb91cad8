// The media error codes and their replies, the request guard of the media
// routes, and the reader of the engine's decimal numbers.

#include "services/media/errors.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "net/http_server.h"
#include "services/config/store.h"
#include "services/http_routes/access.h"
#include "services/http_routes/state.h"
#include "support/captured_log.h"
#include "support/fixtures.h"

namespace kestrune::media::errors_test {
namespace {

using nlohmann::json;

// Finds a header by name, ignoring letter case, so a reply may spell it "Content-Type" or
// "content-type". The result points into `r` and is valid only while that response lives. With
// duplicate headers the first one wins, and nullptr means the header is absent.
const std::string* header_of(const net::HttpServerResponse& r, std::string_view name) {
  for (const auto& h : r.headers) {
    if (h.name.size() == name.size() &&
        std::equal(h.name.begin(), h.name.end(), name.begin(), name.end(),
                   [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
      return &h.value;
    }
  }
  return nullptr;
}

// Checks one table row at a time in both directions, code to text and text to code, and then the
// HTTP reply built from the code. A new code needs its own row here, since the loop covers just
// what the table lists.
TEST(MediaErrors, EveryCodeHasItsTextStatusAndReply) {
  const struct {
    MediaErrorCode code;
    const char* text;
    unsigned status;
  } cases[] = {
      {MediaErrorCode::UnsupportedSource, "unsupported_source", 422},
      {MediaErrorCode::ProtectedMedia, "protected_media", 422},
      {MediaErrorCode::AuthenticationRequired, "authentication_required", 422},
      {MediaErrorCode::SourceExpired, "source_expired", 422},
      {MediaErrorCode::UnsupportedSelection, "unsupported_selection", 422},
      {MediaErrorCode::ProbeFailed, "probe_failed", 422},
      {MediaErrorCode::Expired, "expired", 410},
      {MediaErrorCode::NotFound, "not_found", 404},
      {MediaErrorCode::Conflict, "conflict", 409},
      {MediaErrorCode::IntegrationUnavailable, "integration_unavailable", 503},
      {MediaErrorCode::Unavailable, "unavailable", 503},
      {MediaErrorCode::ApiAuthFailed, "api_auth_failed", 401},
      {MediaErrorCode::OriginDenied, "origin_denied", 403},
  };
  for (const auto& [code, text, status] : cases) {
    // Names the row in any failure message, because the expectations below share the same lines
    // for every code.
    SCOPED_TRACE(text);
    EXPECT_EQ(media_error_text(code), text);
    EXPECT_EQ(media_error_from_text(text), code);
    // Goes through the fmt formatter of the enum, which is a separate path from media_error_text
    // and has to give the same text.
    EXPECT_EQ(fmt::format("code={}", code), std::string("code=") + text);
    const net::HttpServerResponse reply = media_error_response(code);
    EXPECT_EQ(reply.status, status);
    // The whole body is compared as a string, so even extra whitespace or another member would
    // fail. For Expired it is {"error":"expired"}.
    EXPECT_EQ(reply.body, std::string(R"({"error":")") + text + "\"}");
    // ASSERT stops the test on a missing header, as the next line dereferences the pointer.
    ASSERT_NE(header_of(reply, "cache-control"), nullptr);
    EXPECT_EQ(*header_of(reply, "cache-control"), "no-store");
    ASSERT_NE(header_of(reply, "content-type"), nullptr);
    EXPECT_EQ(*header_of(reply, "content-type"), "application/json");
  }
  // The lookup is case-sensitive: "not_found" is a code, "Not_Found" is not.
  EXPECT_EQ(media_error_from_text("Not_Found"), std::nullopt);
  EXPECT_EQ(media_error_from_text(""), std::nullopt);
}

// The largest accepted value is 2^53 - 1 = 9007199254740991; one more is refused, and so is a
// number too long for 64 bits. One leading plus and leading zeros are allowed, while a minus, a
// second plus, a fraction or a space on either side makes the whole text invalid.
TEST(MediaErrors, SafeIntegersAreDigitsBelowTwoToThe53) {
  const struct {
    std::string text;
    std::optional<std::uint64_t> value;
  } cases[] = {
      {"0", 0},
      {"+5", 5},
      {"007", 7},
      {"9007199254740991", 9007199254740991ULL},
      {"9007199254740992", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"-1", std::nullopt},
      {"++1", std::nullopt},
      {"1.0", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
  };
  for (const auto& [text, value] : cases) {
    SCOPED_TRACE(text);
    auto read = parse_safe_integer(text);
    if (value) {
      ASSERT_TRUE(read.has_value());
      EXPECT_EQ(*read, *value);
    } else {
      // The error may be read only when there is no value, so this has to stop the test first.
      ASSERT_FALSE(read.has_value());
      // Malformed text and a number out of range give the same code, so callers can't tell them
      // apart.
      EXPECT_EQ(read.error(), MediaErrorCode::ProbeFailed);
    }
  }
}

// Calls the guard directly with hand-built requests, without starting a server. The secret comes
// from the preferences in the config store, so each test calls set_secret before guard.
class MediaGuardTest : public testing::AppTest {
 protected:
  // As at start-up: the API's state holds the rate limit of its warning.
  MediaGuardTest() { app_->emplace<http_api::HttpApiState>(); }

  void set_secret(std::optional<std::string> secret) {
    auto store = config::open_store(*app_, config::kConfigStore);
    // A failed ASSERT returns from this helper only; the test that called it runs on, already
    // marked as failed.
    ASSERT_TRUE(store.has_value()) << store.error();
    json prefs = json::object();
    // With nullopt the key is left out altogether, which is a different case from a key that holds
    // a string.
    if (secret) prefs["extensionApiSecret"] = *secret;
    (*store)->set("preferences", prefs);
  }

  // "ok" or the code's text.
  std::string guard(std::optional<std::string> origin, std::optional<std::string> authorization) {
    net::HttpServerRequest request;
    request.method = "POST";
    request.target = "/media/v2/probes";
    // A header is added only when given, so nullopt tests a request without the header and not one
    // with a blank value.
    if (origin) request.headers.push_back({"Origin", *origin});
    if (authorization) request.headers.push_back({"Authorization", *authorization});
    auto result = authorize_extension_request(*app_, request);
    return result ? "ok" : std::string(media_error_text(result.error()));
  }
};

TEST_F(MediaGuardTest, WithoutASecretNobodyIsServed) {
  set_secret(std::nullopt);
  // The header has the right scheme but no token after it. If a missing secret were compared as
  // blank text, this request would match it.
  EXPECT_EQ(guard("chrome-extension://abc", "Bearer "), "api_auth_failed");
  EXPECT_EQ(guard(std::nullopt, std::nullopt), "api_auth_failed");
  set_secret("");
  EXPECT_EQ(guard("chrome-extension://abc", "Bearer "), "api_auth_failed");
}

TEST_F(MediaGuardTest, ChecksTheOriginFirstThenTheBearerToken) {
  set_secret("s3cret");
  // A missing origin is accepted, and so are the two extension schemes, but a trailing slash, a
  // non-ASCII byte, "null" or a web origin is refused. The row with a web origin and no
  // authorization fixes the order: it gives origin_denied, not api_auth_failed. The token must
  // match exactly, with the scheme's capital B, one space and nothing after it.
  const struct {
    std::optional<std::string> origin;
    std::optional<std::string> authorization;
    const char* result;
  } cases[] = {
      {std::nullopt, "Bearer s3cret", "ok"},
      {"chrome-extension://abc", "Bearer s3cret", "ok"},
      {"moz-extension://0f2c", "Bearer s3cret", "ok"},
      {"chrome-extension://abc/", "Bearer s3cret", "origin_denied"},
      {"https://example.com", "Bearer s3cret", "origin_denied"},
      {"null", "Bearer s3cret", "origin_denied"},
      {"chrome-extension://ab\xc3\xa9", "Bearer s3cret", "origin_denied"},
      {"https://example.com", std::nullopt, "origin_denied"},
      {std::nullopt, "bearer s3cret", "api_auth_failed"},
      {std::nullopt, "Bearer  s3cret", "api_auth_failed"},
      {std::nullopt, "Bearer s3cret ", "api_auth_failed"},
      {std::nullopt, "Bearer s3cre", "api_auth_failed"},
      {std::nullopt, std::nullopt, "api_auth_failed"},
      {"chrome-extension://abc", std::nullopt, "api_auth_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.origin.value_or("-")) + " / " + c.authorization.value_or("-"));
    EXPECT_EQ(guard(c.origin, c.authorization), c.result);
  }
}

TEST_F(MediaGuardTest, RefusalsAreLoggedWithoutTheSecretAndNotForEveryRequest) {
  set_secret("s3cret");
  // Capturing starts after the secret is stored, so the records examined below come from the
  // refusals.
  testing::CapturedLog logs;
  for (int i = 0; i < 20; ++i) EXPECT_EQ(guard(std::nullopt, "Bearer wrong"), "api_auth_failed");
  const auto lines = logs.messages(http_api::kUnauthorizedLog);
  EXPECT_GE(lines.size(), 1u);
  EXPECT_LE(lines.size(), 3u);  // at most once a second; the loop may straddle one
  // Looks at every captured record, not just the refusal lines, so another log line can't leak the
  // secret or the rejected token either.
  for (const auto& record : logs.records()) {
    EXPECT_EQ(record.message.find("s3cret"), std::string::npos);
    EXPECT_EQ(record.message.find("wrong"), std::string::npos);
  }
}

}  // namespace
}  // namespace kestrune::media::errors_test
