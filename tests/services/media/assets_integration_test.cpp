// Capture assets over real HTTP: the asset routes behind the local API's
// router on 127.0.0.1, real files in the test's application data directory,
// and the scripted engine for the media capability check.

#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "net/http_server.h"
#include "services/http_api/http_test_client.h"
#include "services/http_api/router.h"
#include "services/http_routes/state.h"
#include "services/media/assets.h"
#include "services/media/records.h"
#include "services/media/runtime.h"
#include "services/tasks/task_fixture.h"
#include "shell/shell.h"

namespace kestrune::media::assets_integration_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Headers;
using testing::Reply;
using testing::ScriptedReply;

const std::string kSecret = "capture-secret";
const std::string kOrigin = "chrome-extension://abcdefghijklmnop";
// Replies and directory names are compared with this as text, so it must stay in the lower-case,
// hyphenated form that the server answers with.
const std::string kId = "6fa459ea-ee8a-4ca4-894e-db77e160355e";
const std::string kOtherId = "0b7a3c1e-2f4d-4e5a-9b6c-7d8e9f0a1b2c";

// The pattern repeats after 23 bytes, a to w by default. 1000 is 43 times 23 plus 11, so byte 1000
// is an l and not an a, and data stored at the wrong offset shows up in a comparison.
std::string bytes(std::size_t n, char seed = 'a') {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(seed + static_cast<char>(i % 23));
  return out;
}

// lstat does not follow a symbolic link, so a link put in place of a file shows its own mode. A
// missing path gives 0, which matches none of the modes expected here.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// Requests go through a real server and the router and end in files, which the tests then read
// directly from the capture's directory.
class CaptureAssetsTest : public testing::TaskServiceTest {
 protected:
  CaptureAssetsTest() {
    app_->emplace<http_api::HttpApiState>();
    app_->emplace<MediaState>();
    // Tests run on whatever disk there is: no reserve unless a test asks for one.
    limits_ = &app_->emplace<CaptureLimits>(CaptureLimits{0, kMaxOpenCaptures});
    set_preferences({{"extensionApiSecret", kSecret}});
    // captured-inputs is the feature that creating a capture depends on; a test that scripts this
    // method again without it gets 503.
    engine_.on("aria2.getVersion",
               ScriptedReply::result({{"version", "1.36.0"},
                                      {"mediaFeatures",
                                       {"request-contexts", "stable-track-ids", "structured-errors",
                                        "captured-inputs"}},
                                      {"enabledFeatures", {"HLS/DASH"}}}));
    engine_.on("system.listMethods",
               ScriptedReply::result({"aria2.addUri", "aria2.finishMedia", "aria2.retryMedia"}));
    auto shared = std::make_shared<http_api::HttpApiShared>(http_api::HttpApiShared{*app_, false});
    auto bound =
        net::HttpServer::bind(runtime_->io_context(), "127.0.0.1", 0,
                              http_api::build_http_api_router(shared, capture_asset_routes()));
    EXPECT_TRUE(bound.has_value());
    server_ = *bound;
    server_->start();
    port_ = server_->port();
  }
  ~CaptureAssetsTest() override {
    // The routes reach app_ through the shared state, and the base class takes app_ down after
    // this body, so the server has to be fully stopped here and not merely told to stop.
    server_->stop();
    run(server_->wait_stopped());
  }

  fs::path root() const { return shell_->app_data_dir().value() / "media-captures"; }
  fs::path dir(const std::string& id = kId) const { return root() / id; }

  Headers auth(Headers more = {}) {
    Headers h{{"Authorization", "Bearer " + kSecret},
              {"Origin", kOrigin},
              {"x-kestrune-client", "kestrune-browser"}};
    for (auto& field : more) h.push_back(std::move(field));
    return h;
  }

  Reply call(std::string_view method, const std::string& path, Headers headers,
             std::string_view body = {}) {
    return testing::http_call(port_, method, path, std::move(headers), body);
  }
  Reply create(const std::string& id = kId) {
    return call("POST", "/media/v2/assets/" + id, auth());
  }
  // The offset is text here so that malformed values can be sent as they are; the overload below
  // covers the plain case of a number on kId.
  Reply put(const std::string& id, const std::string& stream, const std::string& offset,
            std::string_view chunk) {
    return call("PUT", "/media/v2/assets/" + id + "/" + stream, auth({{"x-upload-offset", offset}}),
                chunk);
  }
  Reply put(std::uint64_t offset, std::string_view chunk, const std::string& stream = "0") {
    return put(kId, stream, std::to_string(offset), chunk);
  }
  Reply seal(const std::string& id = kId) {
    return call("POST", "/media/v2/assets/" + id + "/seal", auth());
  }
  Reply get(const std::string& path, Headers more = {}) {
    return call("GET", path, auth(std::move(more)));
  }
  Reply remove(const std::string& id = kId) {
    return call("DELETE", "/media/v2/assets/" + id, auth());
  }

  // The engine's URL of a stream, as a probe hands it over.
  std::string engine_url(const std::string& id, int stream) {
    Source source;
    source.kind = SourceKind::Collection;
    source.input.tracks.push_back({"v",
                                   "video",
                                   {"http://127.0.0.1:" + std::to_string(port_) +
                                    "/media/v2/assets/" + id + "/" + std::to_string(stream)},
                                   0});
    auto prepared = run(prepare_source_for_engine(*app_, source));
    EXPECT_TRUE(prepared.has_value());
    return source.input.tracks[0].urls[0];
  }
  // The path of a URL on this server.
  std::string path_of(const std::string& url) {
    const std::string prefix = "http://127.0.0.1:" + std::to_string(port_);
    EXPECT_TRUE(url.starts_with(prefix)) << url;
    return url.substr(prefix.size());
  }

  CaptureLimits* limits_ = nullptr;
  std::shared_ptr<net::HttpServer> server_;
  std::uint16_t port_ = 0;
};

void expect_error(const Reply& reply, unsigned status, std::string_view code) {
  EXPECT_EQ(reply.status, status) << reply.body;
  EXPECT_EQ(reply.body, R"({"error":")" + std::string(code) + R"("})");
}

TEST_F(CaptureAssetsTest, CreateIsIdempotentAcrossIdFormsAndPrivate) {
  const Reply first = create(kId);
  EXPECT_EQ(first.status, 200u) << first.body;
  EXPECT_EQ(first.body, R"({"id":")" + kId + R"("})");
  EXPECT_EQ(first.header("cache-control"), "no-store");
  EXPECT_EQ(first.header("content-type"), "application/json");
  // Bare upper-case hex, braces and the urn form name the same UUID; each must answer with the
  // hyphenated form and reuse the directory, which the count of one entry then proves.
  for (const std::string form :
       {"6FA459EAEE8A4CA4894EDB77E160355E", "{6fa459ea-ee8a-4ca4-894e-db77e160355e}",
        "urn:uuid:6FA459EA-EE8A-4CA4-894E-DB77E160355E"}) {
    SCOPED_TRACE(form);
    EXPECT_EQ(create(form).body, first.body);
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(root()), fs::directory_iterator()), 1);
  EXPECT_EQ(mode_of(root()), 0700u);
  EXPECT_EQ(mode_of(dir()), 0700u);
  // Nothing has been uploaded or sealed yet, so the token is written when the capture is created.
  EXPECT_EQ(mode_of(dir() / "token"), 0600u);
  EXPECT_EQ(call("POST", "/media/v2/assets/not-a-uuid", auth()).status, 400u);
}

TEST_F(CaptureAssetsTest, ChunksResumeVerifyAndNeverOverwrite) {
  ASSERT_EQ(create().status, 200u);
  const std::string stream = bytes(2500);
  const std::string first = stream.substr(0, 1000);

  EXPECT_EQ(put(kId, "0", "+0", first).body, R"({"offset":1000})");
  EXPECT_EQ(mode_of(dir() / "0"), 0600u);
  // A gap: out of order, nothing written.
  expect_error(put(2000, stream.substr(2000)), 409, "conflict");
  EXPECT_EQ(fs::file_size(dir() / "0"), 1000u);
  // The same chunk again: verified, not written.
  EXPECT_EQ(put(0, first).body, R"({"offset":1000})");
  // One byte different: conflict, stored bytes unchanged.
  std::string changed = first;
  // Flips the lowest bit of the chunk's last byte, which a comparison that stopped early would
  // miss.
  changed[999] ^= 1;
  expect_error(put(0, changed), 409, "conflict");
  // Overlapping the end: the stored half is checked, the rest appended.
  expect_error(put(500, std::string(500, 'X') + stream.substr(1000, 500)), 409, "conflict");
  // Bytes 500 to 999 are compared with the file and 1000 to 1499 appended, so the answered offset
  // is 500 + 1000 = 1500.
  EXPECT_EQ(put(500, stream.substr(500, 1000)).body, R"({"offset":1500})");
  EXPECT_EQ(put(1500, stream.substr(1500)).body, R"({"offset":2500})");
  EXPECT_EQ(testing::read_file(dir() / "0"), stream);
  // Sent again from 0 by a client that lost its place: all verified.
  EXPECT_EQ(put(0, stream).body, R"({"offset":2500})");
  EXPECT_EQ(testing::read_file(dir() / "0"), stream);
}

TEST_F(CaptureAssetsTest, UploadRequestChecks) {
  ASSERT_EQ(create().status, 200u);
  struct Row {
    std::string stream;
    std::string offset;
    std::size_t size;
    unsigned status;
  };
  // A stream may end at 2^36 = 68719476736 at most. From max - 1, two bytes end one past it and
  // are refused with 422; one byte ends exactly on it and passes that check, then fails with 409
  // because stream 0 is still empty.
  const std::uint64_t max = std::uint64_t{1} << 36;
  // The order counts: the rows on stream 0 are refused one after another, so it holds no data when
  // the gap row is reached. Of the stream numbers, 31 is accepted, 32 and 255 give 422, and 256 or
  // a non-number gives 400.
  const std::vector<Row> rows{
      {"0", "0", 0, 422},                   // empty body
      {"0", "0", kMaxChunkBytes + 1, 422},  // one byte over the chunk limit
      {"0", "-0", 10, 422},
      {"0", "0x10", 10, 422},
      {"0", "1.0", 10, 422},
      {"0", "", 10, 422},                      // header empty
      {"0", "18446744073709551616", 10, 422},  // over 64 bits
      {"0", std::to_string(max - 1), 2, 422},  // ends past 2^36
      {"0", std::to_string(max - 1), 1, 409},  // ends at 2^36: a gap, not a refusal
      {"32", "0", 10, 422},
      {"255", "0", 10, 422},
      {"256", "0", 10, 400},
      {"x", "0", 10, 400},
      {"31", "0", 10, 200},
      {"007", "0", 10, 200},  // stream 7
      {"1", "0", kMaxChunkBytes, 200},
  };
  for (const auto& [stream, offset, size, status] : rows) {
    SCOPED_TRACE(stream + " at " + offset + " size " + std::to_string(size));
    const Reply reply = put(kId, stream, offset, bytes(size));
    EXPECT_EQ(reply.status, status) << reply.body;
    if (status == 422) {
      EXPECT_EQ(reply.body, R"({"error":"unsupported_source"})");
    }
  }
  // Leading zeros are dropped before the file is named, so 007 and 7 are one stream.
  EXPECT_TRUE(fs::exists(dir() / "7"));
  // A missing header.
  expect_error(call("PUT", "/media/v2/assets/" + kId + "/0", auth(), "abc"), 422,
               "unsupported_source");
  // Over the media body limit: the HTTP layer's 413.
  EXPECT_EQ(put(0, std::string(4'194'305, 'z')).status, 413u);
  // Never created: conflict.
  expect_error(put(kOtherId, "0", "0", "abc"), 409, "conflict");
  EXPECT_FALSE(fs::exists(dir(kOtherId)));
}

TEST_F(CaptureAssetsTest, SealListsStreamsFreezesTheCaptureAndServesIt) {
  expect_error(seal(), 422, "unsupported_source");  // absent
  ASSERT_EQ(create().status, 200u);
  ASSERT_EQ(put(0, "A").status, 200u);
  ASSERT_EQ(put(kId, "2", "0", "BCDEF").status, 200u);
  // A gap on stream 1 leaves an empty file, which the seal passes over.
  ASSERT_EQ(put(kId, "1", "5", "zz").status, 409u);
  ASSERT_TRUE(fs::exists(dir() / "1"));
  expect_error(get("/media/v2/assets/" + kId + "/0"), 404, "not_found");  // still open

  // Compared as text, so the order of the streams and of the keys within each entry counts too.
  // Stream 1 is left out because it holds nothing.
  const std::string listing =
      R"({"id":")" + kId + R"(","streams":[{"size":1,"stream":0},{"size":5,"stream":2}]})";
  EXPECT_EQ(seal().body, listing);
  EXPECT_EQ(testing::read_file(dir() / "sealed"), "sealed");
  EXPECT_EQ(seal().body, listing);   // sealing again repeats the answer
  EXPECT_EQ(create().status, 200u);  // and creating changes nothing

  // Stream 0 holds one byte, so offset 1 would be the right place to go on; the conflict comes
  // from the seal and not from a gap.
  expect_error(put(1, "X"), 409, "conflict");
  expect_error(remove(), 409, "conflict");
  EXPECT_TRUE(fs::exists(dir()));

  const Reply whole = get("/media/v2/assets/" + kId + "/2");
  EXPECT_EQ(whole.status, 200u);
  EXPECT_EQ(whole.body, "BCDEF");
  EXPECT_EQ(whole.header("content-type"), "application/octet-stream");
  EXPECT_EQ(whole.header("cache-control"), "no-store");
  ASSERT_TRUE(whole.header("etag").has_value());

  struct Row {
    Headers headers;
    unsigned status;
    std::string body;
  };
  // Worked on the five bytes BCDEF: -2 means the last two, 3- starts at the fourth byte, and 9-
  // lies past the end. A stale If-Range drops the Range header and brings the whole stream with
  // 200, while a matching one keeps it.
  const std::vector<Row> rows{
      {{{"Range", "bytes=0-0"}}, 206, "B"},
      {{{"Range", "bytes=-2"}}, 206, "EF"},
      {{{"Range", "bytes=3-"}}, 206, "EF"},
      {{{"Range", "bytes=9-"}}, 416, ""},
      {{{"Range", "bytes=0-0,2-3"}}, 416, "Cannot serve multipart range requests"},
      {{{"If-None-Match", *whole.header("etag")}}, 304, ""},
      {{{"If-Match", "\"other\""}}, 412, ""},
      {{{"Range", "bytes=0-0"}, {"If-Range", "\"stale\""}}, 200, "BCDEF"},
      {{{"Range", "bytes=0-0"}, {"If-Range", *whole.header("etag")}}, 206, "B"},
  };
  for (const auto& [headers, status, body] : rows) {
    SCOPED_TRACE(headers.front().first + ": " + headers.front().second);
    const Reply reply = get("/media/v2/assets/" + kId + "/2", headers);
    EXPECT_EQ(reply.status, status);
    EXPECT_EQ(reply.body, body);
  }
  EXPECT_EQ(get("/media/v2/assets/" + kId + "/0", {{"Range", "bytes=0-0"}}).header("content-range"),
            "bytes 0-0/1");
  // Stream 31 does not exist: the responder's own 404; 32 is not a stream.
  const Reply missing = get("/media/v2/assets/" + kId + "/31");
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.body, "");
  expect_error(get("/media/v2/assets/" + kId + "/32"), 404, "not_found");
}

TEST_F(CaptureAssetsTest, SealOfOnlyEmptyStreamsWritesNoMarker) {
  ASSERT_EQ(create().status, 200u);
  ASSERT_EQ(put(kId, "3", "1", "x").status, 409u);  // leaves an empty stream 3
  expect_error(seal(), 422, "unsupported_source");
  EXPECT_FALSE(fs::exists(dir() / "sealed"));
}

TEST_F(CaptureAssetsTest, DeleteRemovesAnOpenCaptureAndAnswersForAnAbsentOne) {
  ASSERT_EQ(create().status, 200u);
  ASSERT_EQ(put(0, "abc").status, 200u);
  EXPECT_EQ(remove().body, R"({"id":")" + kId + R"("})");
  EXPECT_FALSE(fs::exists(dir()));
  // A repeated delete gets the same answer as the first, so a client that lost the reply can
  // simply send it again.
  EXPECT_EQ(remove().body, R"({"id":")" + kId + R"("})");
  expect_error(put(0, "abc"), 409, "conflict");
}

TEST_F(CaptureAssetsTest, QuotasRefuseWhatWouldOutgrowTheCaptureOrTheDisk) {
  // This replaces the preferences as a whole, so the secret must be repeated or the calls below
  // would get 401.
  set_preferences({{"extensionApiSecret", kSecret}, {"mediaCaptureMaxBytes", 3000}});
  ASSERT_EQ(create().status, 200u);
  // A volume that would keep less than the reserve free.
  limits_->free_space_reserve = std::uint64_t{1} << 62;
  expect_error(put(kId, "3", "0", "x"), 503, "unavailable");
  EXPECT_EQ(fs::file_size(dir() / "3"), 0u);
  limits_->free_space_reserve = 0;

  ASSERT_EQ(put(0, bytes(2000)).status, 200u);
  ASSERT_EQ(put(kId, "1", "0", bytes(900)).status, 200u);
  // 2900 stored; 101 more would pass 3000, on any stream.
  expect_error(put(kId, "2", "0", bytes(101)), 422, "unsupported_source");
  EXPECT_EQ(fs::file_size(dir() / "2"), 0u);
  // A repeat of stored bytes adds nothing and passes.
  EXPECT_EQ(put(0, bytes(2000)).status, 200u);
  // 2900 + 100 is exactly 3000, which is still allowed; the 101 bytes refused above would have
  // made 3001.
  EXPECT_EQ(put(kId, "2", "0", bytes(100)).status, 200u);

  // At most this many open captures; sealed ones do not count, existing ones re-create.
  limits_->max_open_captures = 2;
  // kId and kOtherId now fill the limit of 2, so a third is refused while kOtherId can be created
  // again. Sealing kId brings the open count down to 1 and makes room.
  ASSERT_EQ(create(kOtherId).status, 200u);
  const std::string third = "11111111-2222-4333-8444-555555555555";
  expect_error(create(third), 503, "unavailable");
  EXPECT_FALSE(fs::exists(dir(third)));
  EXPECT_EQ(create(kOtherId).status, 200u);
  ASSERT_EQ(seal().status, 200u);
  EXPECT_EQ(create(third).status, 200u);
}

TEST_F(CaptureAssetsTest, EveryRouteChecksOriginAndSecret) {
  ASSERT_EQ(create().status, 200u);
  ASSERT_EQ(put(0, "abc").status, 200u);
  struct Route {
    std::string method;
    std::string path;
    std::string body;
  };
  // kId is still open, and an authorised read of an open capture answers 404, so a 401 or 403 here
  // shows that access is checked before the capture is looked at. The create route aims at
  // kOtherId, whose directory must still be absent at the end.
  const std::vector<Route> routes{
      {"POST", "/media/v2/assets/" + kOtherId, ""},
      {"PUT", "/media/v2/assets/" + kId + "/0", "abc"},
      {"POST", "/media/v2/assets/" + kId + "/seal", ""},
      {"GET", "/media/v2/assets/" + kId + "/0", ""},
      {"DELETE", "/media/v2/assets/" + kId, ""},
  };
  const std::string client = "kestrune-browser";
  struct Case {
    std::string name;
    Headers headers;
    unsigned status;
  };
  // Rows without a valid secret also lack an Origin and still get 401, so the secret is judged
  // first. x-upload-offset is in each row, to keep a missing offset from being the cause of an
  // upload's refusal.
  const std::vector<Case> cases{
      {"no secret", {{"x-upload-offset", "0"}}, 401},
      {"wrong secret", {{"Authorization", "Bearer nope"}, {"x-upload-offset", "0"}}, 401},
      {"lower-case scheme",
       {{"Authorization", "bearer " + kSecret}, {"x-upload-offset", "0"}},
       401},
      {"origin with a path",
       {{"Authorization", "Bearer " + kSecret},
        {"Origin", kOrigin + "/"},
        {"x-kestrune-client", client},
        {"x-upload-offset", "0"}},
       403},
      {"web origin",
       {{"Authorization", "Bearer " + kSecret},
        {"Origin", "https://example.com"},
        {"x-kestrune-client", client},
        {"x-upload-offset", "0"}},
       403},
  };
  for (const auto& route : routes) {
    for (const auto& c : cases) {
      SCOPED_TRACE(route.method + " " + route.path + ": " + c.name);
      const Reply reply = call(route.method, route.path, c.headers, route.body);
      EXPECT_EQ(reply.status, c.status) << reply.body;
      if (c.status == 401) {
        EXPECT_EQ(reply.body, R"({"error":"api_auth_failed"})");
      }
    }
  }
  // Without a configured secret the media routes serve nobody.
  set_preferences(json::object());
  for (const auto& route : routes) {
    SCOPED_TRACE(route.method + " " + route.path + ": no secret configured");
    EXPECT_EQ(call(route.method, route.path, auth({{"x-upload-offset", "0"}}), route.body).status,
              401u);
  }
  EXPECT_FALSE(fs::exists(dir(kOtherId)));
  EXPECT_EQ(fs::file_size(dir() / "0"), 3u);
}

TEST_F(CaptureAssetsTest, TheEngineReadsThroughTheServingTokenOnly) {
  ASSERT_EQ(create().status, 200u);
  ASSERT_EQ(put(0, "stream zero").status, 200u);
  const std::string url = engine_url(kId, 0);
  EXPECT_EQ(capture_id_from_url(url)->to_string(), kId);  // the sweep still sees the capture
  const std::string path = path_of(url);
  EXPECT_EQ(path.find(kSecret), std::string::npos);
  ASSERT_NE(path, "/media/v2/assets/" + kId + "/0");

  // The engine sends no Origin, no client header and no secret.
  expect_error(call("GET", path, {}), 404, "not_found");  // open: never served
  ASSERT_EQ(seal().status, 200u);
  // Byte 7 is the first one after the word stream and its space, so the word zero remains.
  const Reply served = call("GET", path, {{"Range", "bytes=7-"}});
  EXPECT_EQ(served.status, 206u);
  EXPECT_EQ(served.body, "zero");

  std::string forged = path;
  // Picks b if the character is already an a, so the forged path is sure to differ from the real
  // one.
  forged[forged.size() - 3] = forged[forged.size() - 3] == 'a' ? 'b' : 'a';
  expect_error(call("GET", forged, {}), 401, "api_auth_failed");
  // Another capture's token opens nothing here.
  ASSERT_EQ(create(kOtherId).status, 200u);
  const std::string other = path_of(engine_url(kOtherId, 0));
  // Puts the last segment of kOtherId's URL under kId. kId is sealed and readable, so the token
  // alone can be the reason for the refusal.
  const std::string crossed = "/media/v2/assets/" + kId + other.substr(other.rfind('/'));
  expect_error(call("GET", crossed, {}), 401, "api_auth_failed");
  // The token grants nothing but reading.
  EXPECT_EQ(call("PUT", other, {{"x-upload-offset", "0"}}, "x").status, 400u);
  // The 400 above comes from the last segment not being a stream number, ahead of the missing
  // secret; nothing is written.
  EXPECT_EQ(fs::exists(dir(kOtherId) / "0"), false);
}

TEST_F(CaptureAssetsTest, ATokenDiesWithItsCapture) {
  ASSERT_EQ(create().status, 200u);
  ASSERT_EQ(put(0, "abc").status, 200u);
  const std::string old_path = path_of(engine_url(kId, 0));
  ASSERT_EQ(remove().status, 200u);
  expect_error(call("GET", old_path, {}), 401, "api_auth_failed");
  // The same id created again gets a token of its own.
  ASSERT_EQ(create().status, 200u);
  ASSERT_EQ(put(0, "abc").status, 200u);
  ASSERT_EQ(seal().status, 200u);
  // The new capture is sealed and would be served, so the 401 is due to the old token.
  expect_error(call("GET", old_path, {}), 401, "api_auth_failed");
  EXPECT_EQ(call("GET", path_of(engine_url(kId, 0)), {}).body, "abc");
}

TEST_F(CaptureAssetsTest, PreparingASourceKeepsTheSecretAwayFromTheEngine) {
  ASSERT_EQ(create().status, 200u);
  Source source;
  source.kind = SourceKind::Collection;
  // Names a stream of an existing capture, so its Authorization header must be removed before the
  // engine sees the source; Accept stays.
  source.request_contexts.push_back(
      {"http://127.0.0.1:" + std::to_string(port_) + "/media/v2/assets/" + kId + "/0",
       {{"Authorization", "Bearer " + kSecret}, {"Accept", "*/*"}}});
  const std::string foreign = "https://cdn.example/v.m4s";
  // Has the form of a capture URL, but kOtherId was not created in this test, so there is no token
  // to put in.
  const std::string absent = "http://localhost/media/v2/assets/" + kOtherId + "/1";
  source.input.tracks.push_back({"v", "video", {foreign, absent}, 0});
  ASSERT_TRUE(run(prepare_source_for_engine(*app_, source)).has_value());
  EXPECT_EQ(source.request_contexts[0].headers, (std::vector<RequestHeader>{{"Accept", "*/*"}}));
  // URLs other than those of existing captures stay as they were.
  EXPECT_EQ(source.input.tracks[0].urls, (std::vector<std::string>{foreign, absent}));
}

TEST_F(CaptureAssetsTest, CreateNeedsAnEngineThatTakesCapturedInputs) {
  // Scripting the method again replaces the fixture's answer. A feature list without
  // captured-inputs gives integration_unavailable; an answer with no feature list at all, as in
  // the next one, gives unavailable.
  engine_.on("aria2.getVersion",
             ScriptedReply::result(
                 {{"version", "1.36.0"},
                  {"mediaFeatures", {"request-contexts", "stable-track-ids", "structured-errors"}},
                  {"enabledFeatures", {"HLS/DASH"}}}));
  expect_error(create(), 503, "integration_unavailable");
  engine_.on("aria2.getVersion", ScriptedReply::result({{"version", "1.36.0"}}));
  expect_error(create(), 503, "unavailable");
  EXPECT_FALSE(fs::exists(dir()));
}

TEST(CaptureUrls, RecogniseOnlyLoopbackStreamUrlsOfTheApi) {
  const std::string id = "6fa459ea-ee8a-4ca4-894e-db77e160355e";
  struct Row {
    std::string url;
    bool capture;
  };
  // The port may be given or absent, and the stream segment need not be a number, as x shows,
  // which also lets URLs carrying a token be recognised. Scheme, host, version, UUID and the
  // number of segments must fit.
  const std::vector<Row> rows{
      {"http://127.0.0.1:29110/media/v2/assets/" + id + "/0", true},
      {"http://localhost/media/v2/assets/" + id + "/x", true},
      {"http://127.0.0.1/media/v2/assets/6FA459EAEE8A4CA4894EDB77E160355E/0", true},
      {"https://127.0.0.1/media/v2/assets/" + id + "/0", false},
      {"http://127.0.0.2/media/v2/assets/" + id + "/0", false},
      {"http://127.0.0.1/media/v2/assets/" + id + "/0/extra", false},
      {"http://127.0.0.1/media/v1/assets/" + id + "/0", false},
      {"http://127.0.0.1/media/v2/assets/not-a-uuid/0", false},
      {"not a url", false},
  };
  for (const auto& [url, capture] : rows) {
    SCOPED_TRACE(url);
    const auto found = capture_id_from_url(url);
    EXPECT_EQ(found.has_value(), capture);
    if (found) {
      EXPECT_EQ(found->to_string(), id);
    }
  }
}

}  // namespace
}  // namespace kestrune::media::assets_integration_test
