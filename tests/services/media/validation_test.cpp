// The limits a browser-reported media source must keep, the refusal of
// sources that point the engine back at this program, and the file-name hint.

#include "services/media/validation.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "base/utf8.h"

namespace kestrune::media::validation_test {
namespace {

// A source that passes every check.
Source good_source() {
  // Cases start from this source and change one part of it, so a refusal can be pinned on that
  // change. The request contexts and the input plan stay empty.
  Source s;
  s.url = "https://cdn.example/v.m3u8";
  s.kind = SourceKind::Hls;
  s.page_url = "https://example.com/watch";
  s.title = "Concert";
  s.filename = "c.mp4";
  s.mime = "application/vnd.apple.mpegurl";
  return s;
}

// An http URL of exactly `bytes` bytes.
std::string url_of_length(std::size_t bytes) {
  const std::string head = "https://a.example/";
  // The head is 18 bytes, so 16,384 asks for 16,366 letters of padding. A length below 18 would
  // wrap around in the unsigned subtraction.
  return head + std::string(bytes - head.size(), 'p');
}

// The count is in units, not bytes: a two-byte character repeated 512 times gives 1,024 bytes.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// With the default empty port list no address counts as this program's own, so only the general
// limits apply.
bool passes(const Source& s, std::span<const std::uint16_t> ports = {}) {
  auto result = validate_media_source(s, ports);
  if (!result) {
    // Checked on every refusal, so each failing case in the tables below also pins the error code.
    EXPECT_EQ(result.error(), MediaErrorCode::UnsupportedSource);
  }
  return result.has_value();
}

TEST(MediaSourceUrls, AcceptOnlyHttpUrlsWithoutCredentialsUpToTheLimit) {
  // The length limit is inclusive at 16,384 bytes, and the scheme is matched without regard to
  // case. A user name alone or a password alone is enough to count as credentials.
  const struct {
    std::string url;
    bool ok;
  } cases[] = {
      {url_of_length(16'384), true},       {url_of_length(16'385), false},
      {"http://example.com/a", true},      {"HTTPS://Example.COM/a", true},
      {"ftp://example.com/a", false},      {"file:///etc/passwd", false},
      {"data:text/plain,hi", false},       {"blob:https://example.com/0f", false},
      {"http://user@example.com/", false}, {"http://:pw@example.com/", false},
      {"/relative/path", false},           {"", false},
  };
  for (const auto& [url, ok] : cases) {
    // The trace is cut to 60 characters, since the longest URLs would flood the log with 16 KiB of
    // padding.
    SCOPED_TRACE(url.substr(0, 60));
    EXPECT_EQ(validate_source_url(url).has_value(), ok);
  }
}

TEST(MediaSourceValidation, TextLengthsCountUtf16UnitsOrBytes) {
  // One character of four bytes and two units, against one of two bytes and one unit: the pair
  // tells counting by bytes, characters and UTF-16 units apart.
  const std::string emoji = "\xf0\x9f\x8e\xb5";  // U+1F3B5, two UTF-16 units
  const std::string bmp = "\xc3\xa9";            // U+00E9, one unit
  using Change = std::function<void(Source&)>;
  // Title and file name are limited in UTF-16 units, the MIME type in bytes. So 256 emoji make 512
  // units and pass although they take 1,024 bytes. The refused file name has 127 + 64 * 2 + 1 =
  // 256 units in only 192 characters, and the refused MIME type has 64 * 2 + 1 = 129 bytes in 65
  // characters.
  const struct {
    const char* name;
    Change change;
    bool ok;
  } cases[] = {
      {"title of 512 BMP characters", [&](Source& s) { s.title = repeat(bmp, 512); }, true},
      {"title of 513 BMP characters", [&](Source& s) { s.title = repeat(bmp, 513); }, false},
      {"title of 256 emoji", [&](Source& s) { s.title = repeat(emoji, 256); }, true},
      {"title of 257 emoji", [&](Source& s) { s.title = repeat(emoji, 257); }, false},
      {"filename of 255 units", [&](Source& s) { s.filename = std::string(255, 'f'); }, true},
      {"filename of 256 units",
       [&](Source& s) { s.filename = std::string(127, 'f') + repeat(emoji, 64) + "f"; }, false},
      {"mime of 128 bytes", [&](Source& s) { s.mime = std::string(128, 'm'); }, true},
      {"mime of 129 bytes in 65 characters", [&](Source& s) { s.mime = repeat(bmp, 64) + "m"; },
       false},
      {"empty page URL", [&](Source& s) { s.page_url = ""; }, false},
      {"page URL with a user", [&](Source& s) { s.page_url = "https://u@example.com/"; }, false},
      {"source URL not http", [&](Source& s) { s.url = "ftp://x/y"; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new source for each case keeps one change from leaking into the next.
    Source s = good_source();
    c.change(s);
    EXPECT_EQ(passes(s), c.ok);
  }
  // Pins the counting function itself: 257 emoji are 514 units, two above the title limit.
  EXPECT_EQ(utf8::utf16_length(repeat(emoji, 257)), 514u);
}

TEST(MediaSourceValidation, RequestContextsHaveDistinctOriginsAndCleanHeaders) {
  using Headers = std::vector<RequestHeader>;
  // Headers default to none, so cases about origins and counts carry nothing else that could be
  // refused.
  const auto context = [](std::string url, Headers headers = {}) {
    return RequestContext{std::move(url), std::move(headers)};
  };
  // Origins must differ between contexts, where a default port written out changes nothing but the
  // scheme does. Header names must differ within one context, ignoring case, while another context
  // may use the same name again. Limits are tested on both sides: 8 and 9 contexts, 32 and 33
  // headers, values of 8,192 and 8,193 bytes.
  const struct {
    const char* name;
    std::vector<RequestContext> contexts;
    bool ok;
  } cases[] = {
      {"eight contexts",
       [&] {
         std::vector<RequestContext> v;
         // Numbered hosts give each context its own origin, so only their number can decide the
         // case.
         for (int i = 0; i < 8; ++i)
           v.push_back(context("https://h" + std::to_string(i) + ".example/"));
         return v;
       }(),
       true},
      {"nine contexts",
       [&] {
         std::vector<RequestContext> v;
         // Differs from the case above only by the ninth host, h8.
         for (int i = 0; i < 9; ++i)
           v.push_back(context("https://h" + std::to_string(i) + ".example/"));
         return v;
       }(),
       false},
      {"explicit :443 is the same origin",
       {context("https://a.example/x"), context("https://a.example:443/y")},
       false},
      {"http and https are two origins",
       {context("http://a.example/"), context("https://a.example/")},
       true},
      {"context URL with credentials", {context("https://u:p@a.example/")}, false},
      {"repeat ignoring case",
       {context("https://a.example/", {{"X-Token", "1"}, {"x-token", "2"}})},
       false},
      {"same name in two contexts",
       {context("https://a.example/", {{"X-Token", "1"}}),
        context("https://b.example/", {{"x-token", "2"}})},
       true},
      {"32 headers",
       {context("https://a.example/",
                [] {
                  Headers h;
                  // The names h0 to h31 are distinct and the values tiny, so neither the duplicate
                  // rule nor a size limit interferes with the count.
                  for (int i = 0; i < 32; ++i) h.push_back({"h" + std::to_string(i), "v"});
                  return h;
                }())},
       true},
      {"33 headers",
       {context("https://a.example/",
                [] {
                  Headers h;
                  // One more distinct name, h32, tips the count over.
                  for (int i = 0; i < 33; ++i) h.push_back({"h" + std::to_string(i), "v"});
                  return h;
                }())},
       false},
      {"value with a line feed", {context("https://a.example/", {{"Cookie", "a=1\nb=2"}})}, false},
      {"value with a tab and UTF-8",
       {context("https://a.example/", {{"Cookie", "a=\t\xc3\xa9"}})},
       true},
      {"value of 8192 bytes",
       {context("https://a.example/", {{"Cookie", std::string(8192, 'v')}})},
       true},
      {"value of 8193 bytes",
       {context("https://a.example/", {{"Cookie", std::string(8193, 'v')}})},
       false},
      {"name of 129 bytes", {context("https://a.example/", {{std::string(129, 'n'), "v"}})}, false},
      {"empty name", {context("https://a.example/", {{"", "v"}})}, false},
      {"name with a space", {context("https://a.example/", {{"X Token", "v"}})}, false},
      {"name with a colon", {context("https://a.example/", {{"X:Token", "v"}})}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Source s = good_source();
    s.request_contexts = c.contexts;
    EXPECT_EQ(passes(s), c.ok);
  }
}

// Made-up names such as "If-Whatever" and "Proxy-Foo" show that "if-" and "proxy-" are refused as
// prefixes, and the lower-case entry that case does not matter. Accept passes while
// Accept-Encoding does not, so that pair is told apart by the full name.
TEST(MediaSourceValidation, RefusesHopByHopAndConditionalHeaderNames) {
  for (const char* name : {"Host", "TE", "Range", "Keep-Alive", "If-Match", "If-Whatever",
                           "Proxy-Foo", "proxy-authorization", "Content-Length", "Connection",
                           "Upgrade", "Trailer", "Accept-Encoding", "Transfer-Encoding"}) {
    SCOPED_TRACE(name);
    Source s = good_source();
    // One header per source, so the name under test is the only possible cause of a refusal.
    s.request_contexts = {{"https://a.example/", {{name, "x"}}}};
    EXPECT_FALSE(passes(s));
  }
  // A server may need these end-to-end headers to recognise the browser's session, so they must
  // get through.
  for (const char* name :
       {"Referer", "Cookie", "User-Agent", "Authorization", "Origin", "Accept"}) {
    SCOPED_TRACE(name);
    Source s = good_source();
    s.request_contexts = {{"https://a.example/", {{name, "x"}}}};
    EXPECT_TRUE(passes(s));
  }
}

TEST(MediaSourceValidation, HeaderBytesOfOneContextAreLimitedTogether) {
  // 32 headers of name "hNN" (lowered, 3 bytes) whose names and values total 16,384 bytes.
  const auto headers_totalling = [](std::size_t total) {
    std::vector<RequestHeader> h;
    std::size_t used = 0;
    for (int i = 0; i < 32; ++i) {
      // The padding keeps each name at three bytes, h00 to h31, so the names take 96 bytes in all.
      RequestHeader header{"h" + std::string(i < 10 ? "0" : "") + std::to_string(i), ""};
      // The name is paid for before the value is sized. The total must cover the names, or this
      // unsigned subtraction wraps around.
      const std::size_t left = total - used - header.name.size();
      // For 16,384 the first 31 headers use 3 + 512 = 515 bytes each, 15,965 together, which
      // leaves 416 for the last value after its name. No value comes near the limit for a single
      // one, so only the total can cause a refusal.
      const std::size_t value = i == 31 ? left : std::min<std::size_t>(left, 512);
      header.value = std::string(value, 'v');
      used += header.name.size() + value;
      h.push_back(std::move(header));
    }
    return h;
  };
  Source s = good_source();
  s.request_contexts = {{"https://a.example/", headers_totalling(16'384)}};
  EXPECT_TRUE(passes(s));
  s.request_contexts = {{"https://a.example/", headers_totalling(16'385)}};
  // Still 32 headers; the last value is 417 bytes instead of 416, and that one byte decides.
  EXPECT_FALSE(passes(s));
  // Another context starts its own count.
  s.request_contexts = {{"https://a.example/", headers_totalling(16'384)},
                        {"https://b.example/", headers_totalling(16'384)}};
  // Both contexts together hold 32,768 bytes, twice what one of them may.
  EXPECT_TRUE(passes(s));
}

TEST(MediaInputPlanValidation, KeepsManifestTrackAndKeyLimits) {
  // Upper-case digits here and lower-case ones in other cases: both are accepted as hex.
  const std::string hex32(32, 'A');
  // The defaults describe a valid track, so a case overrides just the argument it is about. The
  // URL is the same each time, which the passing case of 10,000 URLs shows to be allowed.
  const auto track = [](std::string id, std::string type = "video", std::size_t urls = 1,
                        std::uint64_t offset = 0) {
    return InputTrack{std::move(id), std::move(type),
                      std::vector<std::string>(urls, "https://cdn.example/s.ts"), offset};
  };
  using Change = std::function<void(InputPlan&)>;
  // Counts are tested at or just past their limits. The longest offset is in milliseconds: 365 *
  // 24 * 3,600 * 1,000 = 31,536,000,000, and one more is refused.
  const struct {
    const char* name;
    Change change;
    bool ok;
  } cases[] = {
      {"empty plan", [](InputPlan&) {}, true},
      {"a manifest",
       [](InputPlan& p) {
         p.manifests = {{"https://a/m", "#EXTM3U"}};
       },
       true},
      {"empty content",
       [](InputPlan& p) {
         p.manifests = {{"https://a/m", ""}};
       },
       false},
      {"content with NUL",
       [](InputPlan& p) {
         // The explicit length of 3 is needed: built from the literal alone, the string would end
         // at the NUL and become a plain "a".
         p.manifests = {{"https://a/m", std::string("a\0b", 3)}};
       },
       false},
      {"content of 2 MiB",
       [](InputPlan& p) {
         // 2 * 1,024 * 1,024 = 2,097,152 bytes, the largest content accepted.
         p.manifests = {{"https://a/m", std::string(2'097'152, 'x')}};
       },
       true},
      {"content of 2 MiB + 1",
       [](InputPlan& p) {
         p.manifests = {{"https://a/m", std::string(2'097'153, 'x')}};
       },
       false},
      {"same manifest url twice",
       [](InputPlan& p) {
         // The contents differ, so the repeated URL alone is what gets refused.
         p.manifests = {{"https://a/m", "x"}, {"https://a/m", "y"}};
       },
       false},
      {"manifest url not http",
       [](InputPlan& p) {
         p.manifests = {{"file:///m", "x"}};
       },
       false},
      {"32 manifests",
       [](InputPlan& p) {
         // Numbered URLs avoid the duplicate rule, so the full count of 32 can pass.
         for (int i = 0; i < 32; ++i)
           p.manifests.push_back({"https://a/m" + std::to_string(i), "x"});
       },
       true},
      {"33 manifests, the first one invalid too",
       [](InputPlan& p) {
         // This plan breaks the count and the first entry's own rules together; the case asserts
         // the refusal, not which rule spoke first.
         p.manifests.push_back({"not a url", ""});
         for (int i = 1; i < 33; ++i)
           p.manifests.push_back({"https://a/m" + std::to_string(i), "x"});
       },
       false},
      {"track without urls", [&](InputPlan& p) { p.tracks = {track("v", "video", 0)}; }, false},
      {"track with 10000 urls", [&](InputPlan& p) { p.tracks = {track("v", "video", 10'000)}; },
       true},
      {"track with 10001 urls", [&](InputPlan& p) { p.tracks = {track("v", "video", 10'001)}; },
       false},
      {"type in capitals", [&](InputPlan& p) { p.tracks = {track("v", "Video")}; }, false},
      {"offset of a year",
       [&](InputPlan& p) { p.tracks = {track("v", "video", 1, 31'536'000'000)}; }, true},
      {"offset beyond a year",
       [&](InputPlan& p) { p.tracks = {track("v", "video", 1, 31'536'000'001)}; }, false},
      {"id used twice",
       [&](InputPlan& p) {
         // The types differ, so ids must be unique across the whole plan and not just within one
         // type.
         p.tracks = {track("v"), track("v", "audio")};
       },
       false},
      {"empty id", [&](InputPlan& p) { p.tracks = {track("")}; }, false},
      {"id of 129 bytes", [&](InputPlan& p) { p.tracks = {track(std::string(129, 'i'))}; }, false},
      {"33 tracks",
       [&](InputPlan& p) {
         for (int i = 0; i < 33; ++i) p.tracks.push_back(track("t" + std::to_string(i)));
       },
       false},
      {"key with empty url and iv",
       [&](InputPlan& p) {
         // The URL and the IV may be left empty; the key itself may not be shortened, as the
         // 31-digit case shows.
         p.keys = {{"", hex32, ""}};
       },
       true},
      {"key with iv",
       [&](InputPlan& p) {
         p.keys = {{"https://a/k", hex32, std::string(32, 'f')}};
       },
       true},
      {"key of 31 digits",
       [&](InputPlan& p) {
         p.keys = {{"", std::string(31, 'a'), ""}};
       },
       false},
      {"key with a g",
       [&](InputPlan& p) {
         // 31 digits and a "g" make the right length, so only the digit check can refuse it.
         p.keys = {{"", std::string(31, 'a') + "g", ""}};
       },
       false},
      {"iv of 16 digits",
       [&](InputPlan& p) {
         // An IV is either empty or 32 digits; half the length is not filled up.
         p.keys = {{"", hex32, std::string(16, 'a')}};
       },
       false},
      {"key url not http",
       [&](InputPlan& p) {
         p.keys = {{"data:,x", hex32, ""}};
       },
       false},
      {"65 keys",
       [&](InputPlan& p) {
         for (int i = 0; i < 65; ++i) p.keys.push_back({"", hex32, ""});
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InputPlan plan;
    c.change(plan);
    auto result = validate_input_plan(plan);
    EXPECT_EQ(result.has_value(), c.ok);
    // The source check runs the plan's first.
    Source s = good_source();
    // The rest of the source is valid, so the source check must agree with the plan check made
    // directly on the same plan.
    s.input = plan;
    EXPECT_EQ(passes(s), c.ok);
  }
}

TEST(MediaSourceValidation, RefusesUrlsThatReachThisProgram) {
  // Cases use both ports, so a match on either entry of the list has to count.
  const std::array<std::uint16_t, 2> ports{29110, 29100};
  // A refusal needs a host that means this machine and a reserved port together. Other spellings
  // of loopback count: any 127.x address, names under localhost, a trailing dot, IPv6 and
  // IPv4-mapped forms, and 0.0.0.0. Loopback on port 29111 or on the default port passes, and so
  // does another host on 29110.
  const struct {
    std::string url;
    bool refused;
  } cases[] = {
      {"http://127.0.0.1:29110/add", true},       {"http://127.9.9.9:29100/jsonrpc", true},
      {"http://localhost:29100/jsonrpc", true},   {"http://LOCALHOST.:29100/jsonrpc", true},
      {"http://api.localhost:29110/", true},      {"http://[::1]:29110/", true},
      {"http://[::ffff:127.0.0.1]:29110/", true}, {"http://0.0.0.0:29110/", true},
      {"http://2130706433:29110/", true},  // 127.0.0.1 written as one number
      {"http://127.0.0.1:29111/", false},         {"http://127.0.0.1/", false},
      {"http://192.168.1.5:29110/", false},       {"https://cdn.example:29110/", false},
  };
  for (const auto& [url, refused] : cases) {
    SCOPED_TRACE(url);
    auto parsed = validate_source_url(url);
    // The URL must first be valid by the general rules, so the answer below comes from the
    // endpoint check alone.
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(is_program_endpoint(*parsed, ports), refused);
  }

  // Every URL the engine fetches is checked; the page URL is only named.
  using Change = std::function<void(Source&)>;
  const std::string api = "http://127.0.0.1:29110/media/v2/capabilities";
  // Same host and port as the address above; only the path under the assets route makes the
  // difference.
  const std::string capture =
      "http://127.0.0.1:29110/media/v2/assets/6fa459ea-ee8a-3ca4-894e-db77e160355e/0";
  // The exception for captured streams depends on where the URL is used: a track or a manifest may
  // point at one, the source URL and a key may not.
  const struct {
    const char* name;
    Change change;
    bool ok;
  } where[] = {
      {"source url", [&](Source& s) { s.url = api; }, false},
      {"context url",
       [&](Source& s) {
         // The context has no headers, so the address is the only thing that can be refused.
         s.request_contexts = {{api, {}}};
       },
       false},
      {"manifest url",
       [&](Source& s) {
         s.input.manifests = {{api, "x"}};
       },
       false},
      {"track url",
       [&](Source& s) {
         s.input.tracks = {{"v", "video", {api}, 0}};
       },
       false},
      {"key url",
       [&](Source& s) {
         s.input.keys = {{api, std::string(32, 'a'), ""}};
       },
       false},
      {"page url", [&](Source& s) { s.page_url = api; }, true},
      // Captured streams of the serving route are what collections are made of.
      {"captured track url",
       [&](Source& s) {
         s.input.tracks = {{"v", "video", {capture}, 0}};
       },
       true},
      {"captured manifest url",
       [&](Source& s) {
         s.input.manifests = {{capture, "x"}};
       },
       true},
      {"captured stream as source url", [&](Source& s) { s.url = capture; }, false},
      {"captured stream as key url",
       [&](Source& s) {
         s.input.keys = {{capture, std::string(32, 'a'), ""}};
       },
       false},
  };
  for (const auto& c : where) {
    SCOPED_TRACE(c.name);
    Source s = good_source();
    c.change(s);
    // The same source is checked again without ports below, which proves that the reserved ports
    // caused the refusal.
    EXPECT_EQ(passes(s, ports), c.ok);
    EXPECT_TRUE(passes(s));  // without reserved ports the URL itself is fine
  }
}

TEST(MediaFilenameHint, PrefersTheTrimmedTitleAndKeepsItAPlainName) {
  // A title is repaired where possible: the colon, slash and question mark in "Live: News/Today?"
  // each become an underscore, and a trailing dot is dropped. A title that is blank, made of dots
  // or a device name like CON gives way to the file name. The file name is not repaired: one with
  // a path or a control character yields an empty hint, still labelled "suggested".
  const struct {
    std::string title;
    std::string filename;
    FilenameHint hint;
  } cases[] = {
      {"  Concert  ", "c.mp4", {"Concert", "title"}},
      {"\xe3\x80\x80"
       "Concert"
       "\xc2\xa0\n",
       "c.mp4",
       {"Concert", "title"}},  // U+3000, U+00A0
      {"   ", "c.mp4", {"c.mp4", "suggested"}},
      {"", "", {"", "suggested"}},
      {"Live: News/Today?", "c.mp4", {"Live_ News_Today_", "title"}},
      {"..", "c.mp4", {"c.mp4", "suggested"}},
      {"CON", "c.mp4", {"c.mp4", "suggested"}},
      {"Ends with a dot.", "c.mp4", {"Ends with a dot", "title"}},
      {"", "../../etc/passwd", {"", "suggested"}},
      {"", "a\x01.mp4", {"", "suggested"}},
  };
  for (const auto& c : cases) {
    // Several cases share a title or a file name, so the trace shows both.
    SCOPED_TRACE(c.title + " | " + c.filename);
    Source s = good_source();
    s.title = c.title;
    s.filename = c.filename;
    // The comparison covers the name and the label that says where it came from.
    EXPECT_EQ(media_filename_hint(s), c.hint);
  }
}

}  // namespace
}  // namespace kestrune::media::validation_test
