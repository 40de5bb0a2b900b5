#pragma once
// Proxy tunnels for raw TCP connections: an HTTP CONNECT or SOCKS5 handshake on a socket that is already
// connected to the proxy, leaving a byte stream to the target on which TLS or WebSocket can run. Error texts
// name the step that failed and never contain the proxy's credentials.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "common/async/task_fwd.h"
#include "common/result.h"
#include "net/proxy.h"

namespace tarvo::net {

struct ProxyEndpoint {
  enum class Kind { http, socks5 };
  Kind kind = Kind::http;
  std::string host;
  std::uint16_t port = 0;
  std::string username;  // empty: no credentials
  std::string password;

  // "http://127.0.0.1:8080" style, without the credentials.
  std::string display() const;
};

// Parses "http://[user:pass@]host[:port]" (port 80 by default; a bare "host:port" counts as http) and
// "socks5://" / "socks5h://" URLs (port 1080 by default). Credentials are percent-decoded.
Result<ProxyEndpoint> parse_proxy_url(std::string_view url);

// The proxy a connection to `url` (ws, wss, http or https) goes through, or nullopt for a direct connection.
// The system mode takes the platform's settings (here the proxy environment variables with `no_proxy`).
Result<std::optional<ProxyEndpoint>> proxy_for(const ProxyConfig& config, std::string_view url);

// "CONNECT host:port" on `socket`, with Basic Proxy-Authorization when the endpoint has credentials.
async::Task<Status> http_connect_handshake(boost::asio::ip::tcp::socket& socket,
                                                      ProxyEndpoint proxy, std::string host,
                                                      std::uint16_t port);

// SOCKS5 greeting, optional username/password sub-negotiation and a CONNECT request that sends `host` as a
// domain name (so the proxy resolves it), or as an address when it is an IP literal.
async::Task<Status> socks5_handshake(boost::asio::ip::tcp::socket& socket,
                                                ProxyEndpoint proxy, std::string host,
                                                std::uint16_t port);

// Resolves and connects to the proxy, then runs the handshake of its kind. No time limit of its own: the
// caller bounds it (closing the socket it is given aborts every step).
async::Task<Status> open_tunnel(boost::asio::ip::tcp::socket& socket, ProxyEndpoint proxy,
                                           std::string host, std::uint16_t port);

}  // namespace tarvo::net
