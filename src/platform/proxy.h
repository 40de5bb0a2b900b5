#pragma once
// The system proxy settings: on Linux the proxy environment variables (http_proxy, https_proxy,
// all_proxy, no_proxy, each also in upper case; the lower-case one wins). The rules that pick a proxy
// for a URL are pure functions, so every platform's settings go through the same logic.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvo::platform {

struct SystemProxySettings {
  std::string http_proxy{};   // for http:// and ws:// URLs
  std::string https_proxy{};  // for https:// and wss:// URLs
  std::string all_proxy{};    // for either, when the scheme's own is empty
  std::string no_proxy{};     // comma- or blank-separated exceptions

  // The proxy URL to use for `url` ("http://host:port", "socks5://host:port"; a value without a scheme
  // gets "http://"), or nullopt for a direct connection.
  std::optional<std::string> proxy_for_url(std::string_view url) const;
};

// The current settings of this system (read at each call: the environment may change).
SystemProxySettings system_proxy_settings();

// Whether `no_proxy` exempts `host` (a name, an IPv4 address or an IPv6 address with or without brackets)
// reached on `port`. Entries: "*" (everything), "example.com" or ".example.com" (that domain and every
// name below it; "*.example.com" likewise), an IP address, an IP range in CIDR form ("10.0.0.0/8"), and
// any of these with ":port" to exempt only that port. Case does not matter.
bool no_proxy_matches(std::string_view no_proxy, std::string_view host, std::uint16_t port);

// Scheme, host and port of a URL as the proxy rules see them (port defaulted by scheme: 80/443).
struct UrlTarget {
  std::string scheme;  // lower case
  std::string host;    // lower case, brackets of an IPv6 address removed
  std::uint16_t port = 0;
};
std::optional<UrlTarget> parse_url_target(std::string_view url);

}  // namespace tarvo::platform
