#pragma once
// How an outgoing connection reaches the network: the system proxy, one explicit proxy, or direct.
#include <optional>
#include <string>

#include "platform/proxy.h"

namespace tarvo::net {

struct ProxyConfig {
  enum class Mode {
    system,    // the platform's proxy settings (here: the proxy environment variables)
    explicit_, // `url` for every scheme: "http://host:port" or "socks5://host:port" (credentials allowed)
    none,      // direct, ignoring the environment
  };
  Mode mode = Mode::system;
  std::string url;
  // The system mode's settings when they were read already (a host's own snapshot, a test's values);
  // unset: the platform's, read at each connection.
  std::optional<platform::SystemProxySettings> system_settings;

  static ProxyConfig system() { return {}; }
  static ProxyConfig system_from(platform::SystemProxySettings settings) {
    return {Mode::system, {}, std::move(settings)};
  }
  static ProxyConfig none() { return {Mode::none, {}, std::nullopt}; }
  static ProxyConfig explicit_url(std::string u) { return {Mode::explicit_, std::move(u), std::nullopt}; }

  // The system mode's settings: the ones given, else the platform's now.
  platform::SystemProxySettings current_system_settings() const {
    return system_settings ? *system_settings : platform::system_proxy_settings();
  }
};

}  // namespace tarvo::net
