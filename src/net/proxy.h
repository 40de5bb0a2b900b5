#pragma once
// How an outgoing connection reaches the network: the system proxy, one explicit proxy, or direct.
#include <string>

namespace tarvo::net {

struct ProxyConfig {
  enum class Mode {
    system,    // the platform's proxy settings (here: the proxy environment variables)
    explicit_, // `url` for every scheme: "http://host:port" or "socks5://host:port" (credentials allowed)
    none,      // direct, ignoring the environment
  };
  Mode mode = Mode::system;
  std::string url;

  static ProxyConfig system() { return {}; }
  static ProxyConfig none() { return {Mode::none, {}}; }
  static ProxyConfig explicit_url(std::string u) { return {Mode::explicit_, std::move(u)}; }
};

}  // namespace tarvo::net
