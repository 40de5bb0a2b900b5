// The one URL parser (curl's URL API): what it makes of a URL is what the proxy rules and the clients use,
// so the host a proxy rule checks is the host the connection goes to.
#include "platform/url.h"

#include <gtest/gtest.h>

#include "platform/proxy.h"

namespace tarvo::platform {
namespace {

TEST(UrlParsing, SplitsSchemeHostPortAndTarget) {
  struct Case {
    const char* url;
    const char* scheme;
    const char* host;
    int port;  // -1: none written
    int effective;
    const char* target;
    bool credentials;
  };
  const Case cases[] = {
      {"http://example.com", "http", "example.com", -1, 80, "/", false},
      {"HTTPS://Example.COM:8443/a/b?q=1#frag", "https", "example.com", 8443, 8443, "/a/b?q=1", false},
      {"ws://127.0.0.1:9000/socket", "ws", "127.0.0.1", 9000, 9000, "/socket", false},
      {"wss://[::1]/x", "wss", "::1", -1, 443, "/x", false},
      {"wss://[2001:db8::1]:8443", "wss", "2001:db8::1", 8443, 8443, "/", false},
      {"socks5://user:pw@proxy.test:1080", "socks5", "proxy.test", 1080, 1080, "/", true},
      // The host is what follows the last '@' of the authority, for the rules and the connection alike.
      {"http://trusted.test:80@evil.test/", "http", "evil.test", -1, 80, "/", true},
      {"http://a.test/../b/./c", "http", "a.test", -1, 80, "/../b/./c", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto parts = parse_url(c.url);
    ASSERT_TRUE(parts) << parts.error();
    EXPECT_EQ(parts->scheme, c.scheme);
    EXPECT_EQ(parts->host, c.host);
    if (c.port < 0) {
      EXPECT_FALSE(parts->port);
    } else {
      EXPECT_EQ(parts->port, c.port);
    }
    EXPECT_EQ(parts->effective_port, c.effective);
    EXPECT_EQ(parts->target, c.target);
    EXPECT_EQ(parts->has_credentials, c.credentials);
    // The proxy rules see the same host and port.
    auto target = parse_url_target(c.url);
    ASSERT_TRUE(target);
    EXPECT_EQ(target->host, c.host);
    EXPECT_EQ(target->port, c.effective == 0 ? 80 : c.effective);
  }
}

TEST(UrlParsing, RefusesWhatIsNoUrlWithoutRepeatingIt) {
  for (const char* url : {"", "example.com/path?token=s3cr3t", "http://", "http:///nohost",
                          "http://host:99999/?token=s3cr3t", "http://host:0/", "http://host:8o/",
                          "wss://[::1/?token=s3cr3t", "http://bad host/", "http://[::1]x:80/"}) {
    SCOPED_TRACE(url);
    auto parts = parse_url(url);
    ASSERT_FALSE(parts);
    EXPECT_FALSE(parts.error().empty());
    EXPECT_EQ(parts.error().find("s3cr3t"), std::string::npos);
    EXPECT_FALSE(parse_url_target(url));
  }
}

TEST(UrlParsing, ProxyRulesAndTheConnectionAgreeOnTheHost) {
  SystemProxySettings s;
  s.http_proxy = "http://proxy.test:3128";
  s.no_proxy = "trusted.test";
  // A no_proxy rule for the name before the '@' must not exempt the host the connection really reaches.
  EXPECT_EQ(s.proxy_for_url("http://trusted.test:80@evil.test/"), "http://proxy.test:3128");
  EXPECT_EQ(s.proxy_for_url("http://user@trusted.test/"), std::nullopt);
}

TEST(UrlParsing, AuthorityHostsGetBracketsOnlyForIpv6) {
  EXPECT_EQ(host_for_authority("::1"), "[::1]");
  EXPECT_EQ(host_for_authority("127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(host_for_authority("example.test"), "example.test");
}

}  // namespace
}  // namespace tarvo::platform
