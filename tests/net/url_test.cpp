#include "net/url.h"

#include <gtest/gtest.h>

#include "base/utf8.h"

namespace kestrune::net {
namespace {

// The parsed URL's serialisation, or "error: <text>".
std::string parsed(std::string_view input, std::optional<std::string_view> base = std::nullopt) {
  std::expected<Url, UrlError> url;
  if (base) {
    auto b = Url::parse(*base);
    if (!b) return "bad base";
    url = Url::parse(input, *b);
  } else {
    url = Url::parse(input);
  }
  if (!url) return "error: " + url_error_text(url.error());
  return url->href();
}

TEST(UrlTest, ParsesAbsoluteUrls) {
  struct Row {
    std::string_view input;
    std::string_view expected;
  };
  const Row rows[] = {
      // Scheme and host case, default ports, white space and tabs.
      {"HTTP://EXAMPLE.COM:80/", "http://example.com/"},
      {"https://example.com:443", "https://example.com/"},
      {"http://example.com:0080/", "http://example.com/"},
      {"ws://x:80/a", "ws://x/a"},
      {"wss://x:443", "wss://x/"},
      {"ftp://x:21/", "ftp://x/"},
      {"http://example.com:8080/", "http://example.com:8080/"},
      {"http://example.com:/", "http://example.com/"},
      {"  \x01http://exa\tmple.com/a\nb \x1f", "http://example.com/ab"},
      // Slashes and backslashes in special URLs.
      {"http:\\\\example.com\\a\\b", "http://example.com/a/b"},
      {"http:example.com/", "http://example.com/"},
      {"https:////example.com///", "https://example.com///"},
      // User information.
      {"http://user:pa ss@host/", "http://user:pa%20ss@host/"},
      {"http://a@b@c/", "http://a%40b@c/"},
      {"http://:@host/", "http://host/"},
      {"http://user:@host/", "http://user@host/"},
      {"http://:pw@host/", "http://:pw@host/"},
      // Paths: dot segments, encoding, invalid UTF-8.
      {"http://example.com/a/../b/./c", "http://example.com/b/c"},
      {"http://example.com/%2e%2E/a", "http://example.com/a"},
      {"http://example.com/foo/%2e", "http://example.com/foo/"},
      {"http://example.com/foo/..", "http://example.com/"},
      {"http://example.com/a b?c d#e f", "http://example.com/a%20b?c%20d#e%20f"},
      {"http://example.com/{x}`^", "http://example.com/%7Bx%7D%60^"},
      {"http://example.com/\xc3\xa4", "http://example.com/%C3%A4"},
      {"http://example.com/\xff", "http://example.com/%EF%BF%BD"},
      {"http://example.com/\x01x", "http://example.com/%01x"},
      // Queries: the special-query set encodes the apostrophe.
      {"http://example.com/?'\"<", "http://example.com/?%27%22%3C"},
      {"foo://x/?'\"", "foo://x/?'%22"},
      {"http://example.com?", "http://example.com/?"},
      {"http://example.com#", "http://example.com/#"},
      // Hosts: IPv4 in every numeric form.
      {"http://127.1/", "http://127.0.0.1/"},
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://0300.0250.0.1/", "http://192.168.0.1/"},
      {"http://4294967295/", "http://255.255.255.255/"},
      {"http://0x/", "http://0.0.0.0/"},
      {"http://1.2.3.4./", "http://1.2.3.4/"},
      {"http://example.com./", "http://example.com./"},
      // IPv6 hosts are compressed, without a dotted tail.
      {"http://[::1]:8080/", "http://[::1]:8080/"},
      {"http://[0:0:0:0:0:ffff:192.168.0.1]/", "http://[::ffff:c0a8:1]/"},
      {"http://[2001:DB8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/"},
      {"http://[1:0::]/", "http://[1::]/"},
      // Internationalised domains (UTS #46 non-transitional).
      {"http://B\xc3\xbc"
       "cher.example/",
       "http://xn--bcher-kva.example/"},
      {"http://fa\xc3\x9f.de/", "http://xn--fa-hia.de/"},
      {"http://"
       "\xef\xbc\xa5\xef\xbc\xb8\xef\xbc\xa1\xef\xbc\xad\xef\xbc\xb0\xef\xbc\xac\xef\xbc\xa5\xef"
       "\xbc\x8e"
       "com/",
       "http://example.com/"},
      {"http://ex%41mple.com/", "http://example.com/"},
      {"http://XN--BCHER-KVA.example/", "http://xn--bcher-kva.example/"},
      {"http://ab--cd.example/", "http://ab--cd.example/"},
      {"http://a_b.example/", "http://a_b.example/"},
      // File URLs.
      {"file:///C:/a/../../b", "file:///C:/b"},
      {"file://localhost/etc/hosts", "file:///etc/hosts"},
      {"file:c:\\foo", "file:///c:/foo"},
      {"file://host/share", "file://host/share"},
      {"FILE:/x", "file:///x"},
      // Non-special and opaque URLs keep what they are given.
      {"magnet:?xt=urn:btih:ABC&dn=a b", "magnet:?xt=urn:btih:ABC&dn=a%20b"},
      {"mailto:User@Example.COM", "mailto:User@Example.COM"},
      {"moz-extension://abcd-1234", "moz-extension://abcd-1234"},
      {"chrome-extension://ABC/x", "chrome-extension://ABC/x"},
      {"foo://%41/", "foo://%41/"},
      {"foo://", "foo://"},
      {"non-spec:/.//p", "non-spec:/.//p"},
      {"sc:\\../", "sc:\\../"},
      {"socks5://user:p@proxy", "socks5://user:p@proxy"},
      // More of the well-known tricky inputs.
      {"http:/example.com/", "http://example.com/"},
      {"http://f:00000000000000/c", "http://f:0/c"},
      {"http://[::127.0.0.1]", "http://[::7f00:1]/"},
      {"http://[0:0:0:0:0:0:13.1.68.3]", "http://[::d01:4403]/"},
      {"http://%30%78%63%30%2e%30%32%35%30.01", "http://192.168.0.1/"},
      {"http://example.com/foo/bar/../../../baz", "http://example.com/baz"},
      {"http://example.com/?q=1#a#b", "http://example.com/?q=1#a#b"},
      {"sc://\xc3\xb1", "sc://%C3%B1"},
      {"data:text/plain,a b", "data:text/plain,a b"},
      {"javascript:alert(1)", "javascript:alert(1)"},
  };
  for (const auto& [input, expected] : rows) {
    SCOPED_TRACE(input);
    EXPECT_EQ(parsed(input), expected);
  }
}

TEST(UrlTest, RefusesWithTheFailureName) {
  struct Row {
    std::string_view input;
    std::string_view error;
  };
  const Row rows[] = {
      {"", "relative URL without a base"},
      {"file.iso", "relative URL without a base"},
      {"//example.com/x", "relative URL without a base"},
      {"1http://x/", "relative URL without a base"},
      {"http:///", "empty host"},
      {"http://user@/", "empty host"},
      {"http://:80/", "empty host"},
      {"http://example.com:65536/", "invalid port number"},
      {"http://example.com:8a/", "invalid port number"},
      {"http://example.com:99999999999999999999/", "invalid port number"},
      {"http://4294967296/", "invalid IPv4 address"},
      {"http://1.2.3.4.5/", "invalid IPv4 address"},
      {"http://1.2.3.09/", "invalid IPv4 address"},
      {"http://foo.09/", "invalid IPv4 address"},
      {"http://foo.0x/", "invalid IPv4 address"},
      {"http://256.0.0.1/", "invalid IPv4 address"},
      {"http://[::1/", "invalid IPv6 address"},
      {"http://[1:2:3:4:5:6:7:8:9]/", "invalid IPv6 address"},
      {"http://[::1.2.3.04]/", "invalid IPv6 address"},
      {"http://[1::2::3]/", "invalid IPv6 address"},
      {"http://exa mple.com/", "invalid domain character"},
      {"http://exa%20mple.com/", "invalid domain character"},
      {"http://ex<ample/", "invalid domain character"},
      {"http://ex%25ample/", "invalid domain character"},
      {"foo://ex ample/", "invalid domain character"},
      {"http://xn--a.com/", "invalid international domain name"},
      {"http://xn--/", "invalid international domain name"},
      {"http://%C2%AD/", "invalid international domain name"},
      {"http://%ff/", "invalid international domain name"},
      {"http://192.168.0.257", "invalid IPv4 address"},
      {"http://0x100000000/", "invalid IPv4 address"},
      {"http://foo.1.2.3.4/", "invalid IPv4 address"},
  };
  for (const auto& [input, error] : rows) {
    SCOPED_TRACE(input);
    EXPECT_EQ(parsed(input), "error: " + std::string(error));
  }
}

TEST(UrlTest, ResolvesAgainstABase) {
  struct Row {
    std::string_view base;
    std::string_view input;
    std::string_view expected;
  };
  const Row rows[] = {
      {"http://example.com/a/b?q", "../c", "http://example.com/c"},
      {"http://example.com/a/b?q", "?x", "http://example.com/a/b?x"},
      {"http://example.com/a/b?q", "#f", "http://example.com/a/b?q#f"},
      {"http://example.com/a/b?q", "", "http://example.com/a/b?q"},
      {"http://example.com/a/b?q", "//other.org/p", "http://other.org/p"},
      {"http://example.com/a/b?q", "\\\\other.org\\p", "http://other.org/p"},
      {"http://example.com/a/b?q", "/x", "http://example.com/x"},
      {"http://example.com/a/b?q", "http:x", "http://example.com/a/x"},
      {"http://example.com/a/b?q", "https:x", "https://x/"},
      {"http://u:p@example.com:81/a", "b", "http://u:p@example.com:81/b"},
      {"mailto:a@b", "#f", "mailto:a@b#f"},
      {"mailto:a@b", "x", "error: relative URL with a cannot-be-a-base base"},
      {"file:///C:/dir/file", "/other", "file:///C:/other"},
      {"file:///C:/dir/file", "..", "file:///C:/"},
      {"foo://h/a/b", "../c", "foo://h/c"},
  };
  for (const auto& [base, input, expected] : rows) {
    SCOPED_TRACE(std::string(base) + " + " + std::string(input));
    EXPECT_EQ(parsed(input, base), expected);
  }
}

TEST(UrlTest, ExposesComponents) {
  auto url = Url::parse("https://us%40er:pw@[::1]:8443/dir/File.ISO?x=1#frag");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme(), "https");
  EXPECT_TRUE(url->is_special());
  EXPECT_EQ(url->username(), "us%40er");
  EXPECT_EQ(url->password(), "pw");
  EXPECT_EQ(url->host_str(), "[::1]");
  EXPECT_EQ(url->host()->kind, Host::Kind::Ipv6);
  EXPECT_EQ(url->port(), 8443);
  EXPECT_EQ(url->pathname(), "/dir/File.ISO");
  EXPECT_EQ(url->path_segments(), (std::vector<std::string>{"dir", "File.ISO"}));
  EXPECT_EQ(url->query(), "x=1");
  EXPECT_EQ(url->fragment(), "frag");
  EXPECT_EQ(url->serialize(true), "https://us%40er:pw@[::1]:8443/dir/File.ISO?x=1");

  auto ext = Url::parse("moz-extension://abcd-1234");
  ASSERT_TRUE(ext);
  EXPECT_EQ(ext->host()->kind, Host::Kind::Opaque);
  EXPECT_TRUE(ext->path_segments().empty());
  EXPECT_FALSE(ext->has_opaque_path());
  auto ext_slash = Url::parse("moz-extension://abcd-1234/");
  EXPECT_EQ(ext_slash->path_segments(), std::vector<std::string>{""});

  auto magnet = Url::parse("MAGNET:?xt=urn:btih:abc");
  ASSERT_TRUE(magnet);
  EXPECT_EQ(magnet->scheme(), "magnet");
  EXPECT_TRUE(magnet->has_opaque_path());
  EXPECT_FALSE(magnet->host());
  EXPECT_EQ(magnet->query(), "xt=urn:btih:abc");

  auto plain = Url::parse("http://example.com");
  EXPECT_EQ(plain->port_or_known_default(), 80);
  EXPECT_FALSE(plain->port());
  EXPECT_FALSE(plain->query());
}

TEST(UrlTest, SerialisesOrigins) {
  struct Row {
    std::string_view input;
    std::string_view origin;
  };
  const Row rows[] = {
      {"https://User:Pw@Example.com:443/p?q#f", "https://example.com"},
      {"HTTP://B\xc3\xbc"
       "cher.example:8080/x",
       "http://xn--bcher-kva.example:8080"},
      {"http://[::1]:8080/", "http://[::1]:8080"},
      {"http://0x7f.1/", "http://127.0.0.1"},
      {"ftp://x:2121/", "ftp://x:2121"},
      {"file:///x", "null"},
      {"magnet:?xt=urn:btih:abc", "null"},
      {"moz-extension://id", "null"},
      {"blob:https://a.com/uuid", "https://a.com"},
      {"blob:foo://a/uuid", "null"},
  };
  for (const auto& [input, origin] : rows) {
    SCOPED_TRACE(input);
    auto url = Url::parse(input);
    ASSERT_TRUE(url);
    EXPECT_EQ(url->origin(), origin);
  }
}

TEST(UrlTest, SettersFollowTheUrlApi) {
  auto url = *Url::parse("http://h/");
  EXPECT_TRUE(url.set_username("us@er"));
  EXPECT_TRUE(url.set_password("p:w d"));
  EXPECT_EQ(url.href(), "http://us%40er:p%3Aw%20d@h/");
  EXPECT_TRUE(url.set_port(80));
  EXPECT_EQ(url.href(), "http://us%40er:p%3Aw%20d@h/");
  EXPECT_TRUE(url.set_port(3128));
  EXPECT_EQ(url.href(), "http://us%40er:p%3Aw%20d@h:3128/");

  auto socks = *Url::parse("socks5://proxy");
  EXPECT_TRUE(socks.set_port(1080));
  EXPECT_EQ(socks.href(), "socks5://proxy:1080");

  for (const char* input : {"mailto:x", "file:///x", "foo:///x", "magnet:?xt=1"}) {
    SCOPED_TRACE(input);
    auto u = *Url::parse(input);
    EXPECT_TRUE(u.cannot_have_username_password_port());
    EXPECT_FALSE(u.set_username("a"));
    EXPECT_FALSE(u.set_password("b"));
    EXPECT_FALSE(u.set_port(1));
    EXPECT_EQ(u.href(), Url::parse(input)->href());
  }
}

TEST(UrlTest, PercentEncodingHelpers) {
  EXPECT_EQ(percent_decode("%41%zz%4%e2%82%ac"), "A%zz%4\xe2\x82\xac");
  EXPECT_EQ(percent_decode_utf8_lossy("a%FFb"),
            "a\xef\xbf\xbd"
            "b");
  EXPECT_EQ(percent_encode("a@b:c/d", PercentEncodeSet::Userinfo), "a%40b%3Ac%2Fd");
  EXPECT_EQ(percent_encode("a+b&c", PercentEncodeSet::Component), "a%2Bb%26c");
  EXPECT_EQ(percent_encode("!~ ", PercentEncodeSet::FormUrlencoded), "%21%7E%20");
  EXPECT_EQ(percent_encode("a b\x7f\xc3\xa4", PercentEncodeSet::C0Control), "a b%7F%C3%A4");
  EXPECT_EQ(percent_encode("?#", PercentEncodeSet::Path), "%3F%23");
  // Maximal subparts become one replacement character each (WHATWG UTF-8 decode).
  EXPECT_EQ(utf8::make_valid("\xe2\x82"), "\xef\xbf\xbd");
  EXPECT_EQ(utf8::make_valid("\xc3\x28"), "\xef\xbf\xbd(");
  EXPECT_EQ(utf8::make_valid("\xed\xa0\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(utf8::make_valid("\xf0\x9f\x98\x80"), "\xf0\x9f\x98\x80");
}

TEST(UrlTest, DomainToAscii) {
  EXPECT_EQ(domain_to_ascii("Example.COM"), "example.com");
  EXPECT_EQ(domain_to_ascii("\xe4\xbe\x8b\xe3\x81\x88.\xe3\x83\x86\xe3\x82\xb9\xe3\x83\x88"),
            "xn--r8jz45g.xn--zckzah");
  EXPECT_EQ(domain_to_ascii("a\xe3\x80\x82"
                            "b"),
            "a.b");  // ideographic full stop
  EXPECT_EQ(domain_to_ascii("a:b").error(), UrlError::InvalidDomainCharacter);
  EXPECT_EQ(domain_to_ascii("a\xe2\x80\x8c"
                            "b.com")
                .error(),
            UrlError::IdnaError);  // ZWNJ without context
  auto host = parse_host("EXAMPLE.com", false);
  ASSERT_TRUE(host);
  EXPECT_EQ(host->kind, Host::Kind::Domain);
  EXPECT_EQ(host->serialize(), "example.com");
  EXPECT_EQ(parse_host("127.1", false)->serialize(), "127.0.0.1");
  EXPECT_EQ(parse_host("Opaque", true)->serialize(), "Opaque");
}

}  // namespace
}  // namespace kestrune::net
