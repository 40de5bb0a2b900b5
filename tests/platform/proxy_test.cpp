/*
 * Checks how a proxy is chosen for a URL, one step at a time. The settings are read from
 * environment variables, an entry is picked by the URL's scheme, and the no_proxy rules can exempt
 * the host. Rule matching and URL splitting are also tested alone, which helps to tell which step
 * broke. Only the last test changes the process environment; the others work on values written
 * here.
 */
#include "platform/proxy.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/test_home.h"

using tarvo::platform::no_proxy_matches;
using tarvo::platform::parse_url_target;
using tarvo::platform::SystemProxySettings;

TEST(PlatformProxy, ProxyEnvNoProxyMatching) {
  struct Case {
    const char* no_proxy;
    const char* host;
    std::uint16_t port;
    bool exempt;
  };
  const Case cases[] = {
      {"*", "anything.example", 443, true},
      {"", "example.com", 80, false},
      {"example.com", "example.com", 80, true},
      {"example.com", "api.example.com", 80, true},
      {"example.com", "badexample.com", 80, false},
      {".example.com", "example.com", 443, true},
      {".example.com", "a.b.example.com", 443, true},
      {"*.example.com", "a.example.com", 443, true},
      {"EXAMPLE.com", "Api.Example.COM", 443, true},
      {"example.com.", "example.com", 443, true},
      {"localhost, 127.0.0.1", "127.0.0.1", 8080, true},
      {"localhost,127.0.0.1", "127.0.0.2", 8080, false},
      {"10.0.0.0/8", "10.20.30.40", 80, true},
      {"10.0.0.0/8", "11.0.0.1", 80, false},
      {"192.168.1.0/24", "192.168.1.77", 80, true},
      {"::1", "[::1]", 80, true},
      {"[::1]", "::1", 80, true},
      {"fd00::/8", "fd12::1", 80, true},
      {"fd00::/8", "fe80::1", 80, false},
      {"example.com:8443", "example.com", 8443, true},
      {"example.com:8443", "example.com", 443, false},
      {"[::1]:8080", "::1", 8080, true},
      {"[::1]:8080", "::1", 9090, false},
      {"127.0.0.1:9", "127.0.0.1", 10, false},
      {"a.com  b.com", "b.com", 80, true},
      {",,a.com,,", "a.com", 80, true},
      {"example.com:notaport", "example.com", 80, false},
      {"10.0.0.0/99", "10.0.0.1", 80, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(no_proxy_matches(c.no_proxy, c.host, c.port), c.exempt)
        << "no_proxy=" << c.no_proxy << " host=" << c.host << " port=" << c.port;
  }
}

TEST(PlatformProxy, ProxyEnvPicksTheProxyByScheme) {
  SystemProxySettings s;
  s.http_proxy = "http://hp:3128";
  s.https_proxy = "proxy.local:8080";
  s.all_proxy = "socks5://sp:1080";
  s.no_proxy = "internal.corp,127.0.0.1";
  struct Case {
    const char* url;
    std::optional<std::string> proxy;
  } cases[] = {
      {"http://example.com/x", "http://hp:3128"},
      {"ws://example.com/x", "http://hp:3128"},
      {"https://example.com/x", "http://proxy.local:8080"},
      {"wss://example.com:9443/x", "http://proxy.local:8080"},
      {"https://svc.internal.corp/x", std::nullopt},
      {"http://user:pw@127.0.0.1:8080/p", std::nullopt},
      {"ftp://example.com/", std::nullopt},
      {"not a url", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(s.proxy_for_url(c.url), c.proxy) << c.url;
  // With its own entry empty, http falls back to all_proxy, which lost to it above.
  s.http_proxy.clear();
  EXPECT_EQ(s.proxy_for_url("http://example.com/"), "socks5://sp:1080");
}

TEST(PlatformProxy, ProxyEnvUrlTargets) {
  // Colons also occur in the user info and inside the brackets; just the one after the closing
  // bracket starts the port.
  auto t = parse_url_target("HTTPS://User:pw@[2001:db8::1]:8443/path?q#f");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->scheme, "https");
  EXPECT_EQ(t->host, "2001:db8::1");
  EXPECT_EQ(t->port, 8443);
  EXPECT_EQ(parse_url_target("http://Example.COM/")->host, "example.com");
  EXPECT_EQ(parse_url_target("http://example.com/")->port, 80);
  EXPECT_EQ(parse_url_target("wss://example.com")->port, 443);
  EXPECT_FALSE(parse_url_target("http://example.com:99999/"));
  EXPECT_FALSE(parse_url_target("http:///nohost"));
}

TEST(PlatformProxy, ProxyEnvReadsBothCasesLowerFirst) {
  const char* names[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                         "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};
  // http_proxy gets two guards, one that clears it and one that sets it. The older one must be
  // undone last to bring back the outer value, and a vector's own destruction promises no such
  // order.
  std::vector<std::unique_ptr<tarvo::testing::ScopedEnv>> env;  // put back newest first, at the end
  for (auto n : names) env.push_back(std::make_unique<tarvo::testing::ScopedEnv>(n, nullptr));
  for (auto [n, v] : {std::pair{"HTTP_PROXY", "http://upper:1"}, std::pair{"http_proxy", "http://lower:2"},
                      std::pair{"HTTPS_PROXY", "http://secure:3"}, std::pair{"ALL_PROXY", "socks5://all:4"},
                      std::pair{"NO_PROXY", "upper.only"}})
    env.push_back(std::make_unique<tarvo::testing::ScopedEnv>(n, v));
  auto s = tarvo::platform::system_proxy_settings();
  EXPECT_EQ(s.http_proxy, "http://lower:2");
  EXPECT_EQ(s.https_proxy, "http://secure:3");
  EXPECT_EQ(s.all_proxy, "socks5://all:4");
  EXPECT_EQ(s.no_proxy, "upper.only");
  while (!env.empty()) env.pop_back();
}
