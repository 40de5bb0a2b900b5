#pragma once
// The HTTP client of the IM connectors and the system proxy it follows. The proxy is read from the system's
// Internet Settings triple (ProxyEnable, ProxyServer, ProxyOverride): only an enabled IP address with a
// port is a proxy, and then every request goes through it; otherwise the client goes direct and consults
// nothing else (no environment lookup by the HTTP library).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/result.h"
#include "net/http_client.h"
#include "platform/proxy.h"

namespace tarvo::connector::im::shared {

// The three values as the settings store holds them: ProxyEnable a 32-bit number, or some other type
// (a string, say), or missing.
struct SystemProxyValues {
  std::optional<std::variant<std::uint32_t, std::string>> proxy_enable;
  std::optional<std::string> proxy_server;
  std::optional<std::string> proxy_override;  // read, not applied
};

// "http://" + address + ":" + port (IPv6 in brackets) when enabled exactly with 1 and the server is an IP
// socket address; otherwise none.
std::optional<std::string> system_proxy_from_values(const SystemProxyValues& values);

// This system's triple: the proxy the platform's settings pick for "https://<target host>" as host:port,
// enabled when one is picked and its scheme is http, and no_proxy as the override.
SystemProxyValues system_proxy_values(std::string_view target_host);
SystemProxyValues system_proxy_values(std::string_view target_host,
                                      const platform::SystemProxySettings& settings);

// The proxy of this system for the target host, or none. Never fails.
std::optional<std::string> read_system_proxy(std::string_view target_host);

// One client per connector: `timeout` for each whole request, `target_host` for the log lines (and the
// system proxy's choice). A proxy address the client refuses fails the build; there is no direct fallback.
Result<net::HttpClient> build_im_http_client(std::chrono::milliseconds timeout, std::string_view target_host);
// The same over settings read already (the platform's are read at each build above).
Result<net::HttpClient> build_im_http_client(std::chrono::milliseconds timeout, std::string_view target_host,
                                             const platform::SystemProxySettings& settings);

}  // namespace tarvo::connector::im::shared
