#include "connector/im/shared/im_proxy.h"

#include <boost/asio/ip/address.hpp>

#include "logging/logging.h"
#include "platform/proxy.h"

namespace tarvo::connector::im::shared {

namespace {

constexpr const char* kTarget = "app_lib::connector::im::proxy";

// An IPv4 address and port, or a bracketed IPv6 address and port, in the form to put after "http://".
std::optional<std::string> ip_socket_address(std::string_view text) {
  std::string_view host;
  std::string_view port;
  bool v6 = false;
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    v6 = true;
  } else {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (port.empty() || port.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  boost::system::error_code ec;
  if (v6) {
    auto address = boost::asio::ip::make_address_v6(std::string(host), ec);
    if (ec) return std::nullopt;
    return "[" + address.to_string() + "]:" + std::to_string(value);
  }
  auto address = boost::asio::ip::make_address_v4(std::string(host), ec);
  if (ec) return std::nullopt;
  return address.to_string() + ":" + std::to_string(value);
}

}  // namespace

std::optional<std::string> system_proxy_from_values(const SystemProxyValues& values) {
  if (!values.proxy_enable || !std::holds_alternative<std::uint32_t>(*values.proxy_enable))
    return std::nullopt;
  if (!values.proxy_server) return std::nullopt;
  auto address = ip_socket_address(*values.proxy_server);
  if (!address) return std::nullopt;
  if (std::get<std::uint32_t>(*values.proxy_enable) != 1) return std::nullopt;
  return "http://" + *address;
}

SystemProxyValues system_proxy_values(std::string_view target_host) {
  return system_proxy_values(target_host, platform::system_proxy_settings());
}

SystemProxyValues system_proxy_values(std::string_view target_host,
                                      const platform::SystemProxySettings& settings) {
  SystemProxyValues values;
  values.proxy_override = settings.no_proxy;
  values.proxy_enable = std::uint32_t{0};
  auto picked = settings.proxy_for_url("https://" + std::string(target_host));
  if (!picked) return values;
  auto target = platform::parse_url_target(*picked);
  if (!target) return values;
  // The settings store has one server for every scheme and knows only plain HTTP proxies.
  const bool bracket = target->host.find(':') != std::string::npos;
  values.proxy_server =
      (bracket ? "[" + target->host + "]" : target->host) + ":" + std::to_string(target->port);
  if (target->scheme == "http") values.proxy_enable = std::uint32_t{1};
  return values;
}

std::optional<std::string> read_system_proxy(std::string_view target_host) {
  return system_proxy_from_values(system_proxy_values(target_host));
}

Result<net::HttpClient> build_im_http_client(std::chrono::milliseconds timeout,
                                             std::string_view target_host) {
  return build_im_http_client(timeout, target_host, platform::system_proxy_settings());
}

Result<net::HttpClient> build_im_http_client(std::chrono::milliseconds timeout, std::string_view target_host,
                                             const platform::SystemProxySettings& settings) {
  net::HttpClientOptions options;
  options.timeout = timeout;
  const std::optional<std::string> proxy =
      system_proxy_from_values(system_proxy_values(target_host, settings));
  if (!proxy) {
    TLOG_INFO(kTarget, "[im/proxy] target={} no system proxy, connecting directly", target_host);
    options.proxy = net::ProxyConfig::none();
  } else {
    TLOG_INFO(kTarget, "[im/proxy] target={} using system proxy {}", target_host, *proxy);
    options.proxy = net::ProxyConfig::explicit_url(*proxy);
  }
  auto client = net::HttpClient::build(std::move(options));
  if (!client) {
    const Error& cause = client.error();
    if (proxy) return fail(cause.context("invalid proxy address \"" + *proxy + "\""));
    return fail(cause.context("failed to build IM HTTP client"));
  }
  return std::move(*client);
}

}  // namespace tarvo::connector::im::shared
