/*
 * Checks parse_web_url against spellings of a URL that a browser normalises or refuses. A
 * successful result holds its parts in normal form, with a lower-case scheme and host, dot
 * segments resolved in the path and the scheme's default port removed; a refused input gives an
 * error instead.
 */
#include "common/web_url.h"

#include <gtest/gtest.h>

namespace tarvo {
namespace {

struct Parsed {
  std::string input;
  std::string scheme;
  std::string host;
  // Empty when the input names no port or names the default one of its scheme.
  std::optional<std::uint16_t> port;
  std::string path;
};

TEST(WebUrl, NormalisesAsABrowserDoes) {
  // Numeric hosts become dotted decimal: in "127.1" the last part fills the three remaining bytes,
  // 2130706433 is 0x7f000001, and 0177 is octal for 127. A port is decimal even with a leading
  // zero, so "0443" is 443 and is dropped for https. In the mapped IPv6 address, 127.0 becomes
  // 7f00 and 0.1 becomes 1.
  const Parsed cases[] = {
      {"HTTP://127.1:3000/app", "http", "127.0.0.1", 3000, "/app"},
      {"http://0x7f.0.0.1", "http", "127.0.0.1", std::nullopt, "/"},
      {"http://2130706433/", "http", "127.0.0.1", std::nullopt, "/"},
      {"http://0177.0.0.1./", "http", "127.0.0.1", std::nullopt, "/"},
      {"http://%31%32%37.0.0.1:80", "http", "127.0.0.1", std::nullopt, "/"},  // default port dropped
      {"http:127.0.0.1:5173", "http", "127.0.0.1", 5173, "/"},                // slashes are optional
      {"http:\\\\127.0.0.1\\a\\b", "http", "127.0.0.1", std::nullopt, "/a/b"},
      {"  https://Example.COM:0443/x/../ \n", "https", "example.com", std::nullopt, "/"},
      {"https://example.com/a/./b/%2e%2E/c", "https", "example.com", std::nullopt, "/a/c"},
      {"https://[0:0:0:0:0:0:0:1]:8443", "https", "[::1]", 8443, "/"},
      {"http://[2001:DB8::0:1]/", "http", "[2001:db8::1]", std::nullopt, "/"},
      {"http://[::ffff:127.0.0.1]/", "http", "[::ffff:7f00:1]", std::nullopt, "/"},
      {"https://b\xC3\xBC"
       "cher.example",
       "https", "xn--bcher-kva.example", std::nullopt, "/"},
      {"ws://host:80", "ws", "host", std::nullopt, "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto url = parse_web_url(c.input);
    ASSERT_TRUE(url) << url.error().message();
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->path, c.path);
  }
}

TEST(WebUrl, KeepsQueryFragmentAndCredentialsApart) {
  auto url = parse_web_url("https://u:p@host.example:8443/p?q=1#f@x");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->username, "u");
  EXPECT_EQ(url->password, "p");
  EXPECT_EQ(url->host, "host.example");
  EXPECT_EQ(url->origin(), "https://host.example:8443");
  // Neither the origin nor the authority repeats the user name and password.
  EXPECT_EQ(url->authority(), "host.example:8443");
  EXPECT_EQ(url->query, "q=1");
  // An @ after the # belongs to the fragment and does not mark credentials.
  EXPECT_EQ(url->fragment, "f@x");

  auto bare = parse_web_url("https://:@host/?#");
  ASSERT_TRUE(bare);
  // A lone ":@" has an empty name and an empty password, which counts as no credentials.
  EXPECT_FALSE(bare->has_credentials());
  EXPECT_EQ(bare->query, "");
  EXPECT_EQ(bare->fragment, "");

  // A scheme of its own is an absolute URL all the same, without a host.
  auto other = parse_web_url("localhost:5173");
  // The text before the colon is read as the scheme, so a host and port written without one do not
  // give a host.
  ASSERT_TRUE(other);
  EXPECT_EQ(other->scheme, "localhost");
  EXPECT_EQ(other->host_kind, WebUrl::HostKind::none);
}

TEST(WebUrl, RefusesWhatABrowserRefuses) {
  for (const char* input :
       {"", "127.0.0.1:5173", "//127.0.0.1", "1http://x", "http://", "http:///", "http://u@",
        "http://exa mple.com", "http://a<b", "http://1.2.3.256", "http://1.2.3.4.5", "http://0x1g.1",
        "http://[::1", "http://[1:2:3:4:5:6:7:8:9]", "http://[::1::2]", "http://host:99999", "http://host:8o",
        "http://:80", "http://ex%00ample"}) {
    EXPECT_FALSE(parse_web_url(input)) << input;
  }
}

}  // namespace
}  // namespace tarvo
