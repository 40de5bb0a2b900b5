/*
 * Checks how a proxy URL becomes an endpoint and how proxy_for picks one for a target URL. The
 * first two tests drive the parser with good and bad input and also check that passwords stay out
 * of displayed text and errors. The last one goes through ProxyConfig, where a failed result
 * differs from a successful one that holds no proxy.
 */
#include "net/tunnel.h"

#include <gtest/gtest.h>

#include <optional>

#include "support/test_home.h"

namespace tarvo::net {
namespace {

TEST(WsClient, ProxyUrlsParse) {
  using Kind = ProxyEndpoint::Kind;
  struct Case {
    const char* url;
    Kind kind;
    const char* host;
    std::uint16_t port;
    const char* user;
    const char* pass;
  };
  // Without a port, http gets 80 and socks5 gets 1080; without a scheme, http is assumed. User and
  // password are percent-decoded after the split, so "p%3Ass%25" yields "p:ss%". IPv6 brackets are
  // removed from the host.
  const Case cases[] = {
      {"http://proxy.local:3128", Kind::http, "proxy.local", 3128, "", ""},
      {"http://proxy.local", Kind::http, "proxy.local", 80, "", ""},
      {"proxy.local:8080", Kind::http, "proxy.local", 8080, "", ""},
      {"HTTP://proxy.local:8080/", Kind::http, "proxy.local", 8080, "", ""},
      {"socks5://10.0.0.1", Kind::socks5, "10.0.0.1", 1080, "", ""},
      {"socks5h://u:p@h:1", Kind::socks5, "h", 1, "u", "p"},
      {"http://us%40er:p%3Ass%25@h:9", Kind::http, "h", 9, "us@er", "p:ss%"},
      {"http://user@h:9", Kind::http, "h", 9, "user", ""},
      {"http://[::1]:8888", Kind::http, "::1", 8888, "", ""},
      {" http://padded:1 ", Kind::http, "padded", 1, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto ep = parse_proxy_url(c.url);
    ASSERT_TRUE(ep) << ep.error().full_text();
    EXPECT_EQ(ep->kind, c.kind);
    EXPECT_EQ(ep->host, c.host);
    EXPECT_EQ(ep->port, c.port);
    EXPECT_EQ(ep->username, c.user);
    EXPECT_EQ(ep->password, c.pass);
    // An empty password would be found at position 0 of any text, so rows without one search for a
    // control byte that does not occur in the display text.
    EXPECT_EQ(ep->display().find(c.pass[0] ? c.pass : "\x01"), std::string::npos);
  }
}

TEST(WsClient, BadProxyUrlsFailWithoutEchoingSecrets) {
  // 65536 is one past the largest port and "8o" ends in a letter. The last two URLs carry no
  // password and check just the refusal.
  for (const char* url :
       {"ftp://u:hunter2@h:1", "http://u:hunter2@:80", "http://u:hunter2@h:0", "http://u:hunter2@h:65536",
        "http://u:hunter2@h:8o", "http://u:hun%zzter2@h:1", "http://[::1:80", "socks4://h:1"}) {
    SCOPED_TRACE(url);
    auto ep = parse_proxy_url(url);
    ASSERT_FALSE(ep);
    EXPECT_EQ(ep.error().full_text().find("hunter2"), std::string::npos) << ep.error().full_text();
  }
}

TEST(WsClient, ExplicitAndNoneProxyModesIgnoreTheSystemSettings) {
  const auto system_settings = platform::SystemProxySettings{.all_proxy = "http://from-env:1"};
  auto none = proxy_for(ProxyConfig::none(), "wss://h/");
  ASSERT_TRUE(none);
  // The outer result succeeded and the inner optional is empty: connect directly.
  EXPECT_FALSE(*none);
  auto explicit_ = proxy_for(ProxyConfig::explicit_url("socks5://p:2"), "wss://h/");
  ASSERT_TRUE(explicit_ && *explicit_);
  EXPECT_EQ((*explicit_)->host, "p");
  auto system = proxy_for(ProxyConfig::system_from(system_settings), "wss://h/");
  ASSERT_TRUE(system && *system);
  EXPECT_EQ((*system)->host, "from-env");
  // An unusable explicit proxy is an error; falling back to a direct connection would silently
  // bypass what was configured.
  auto bad = proxy_for(ProxyConfig::explicit_url("gopher://x"), "ws://h/");
  EXPECT_FALSE(bad);
}

}  // namespace
}  // namespace tarvo::net
