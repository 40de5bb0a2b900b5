/*
 * Chooses the proxy for a URL, parses its address, and turns a TCP connection to it into a tunnel
 * to the target host. proxy_for() settles whether a proxy is used at all; open_tunnel() then
 * resolves and connects to the proxy and runs the handshake of its kind, HTTP CONNECT or SOCKS5.
 * Each handshake consumes the proxy's answer completely, so that the next byte on the socket
 * belongs to the target. Failures come back as errors that name the step.
 */
#include "net/tunnel.h"

#include <array>
#include <cctype>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "net/socket_flags.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include "common/async/task.h"
#include "common/percent_coding.h"
#include "net/host_port.h"
#include "platform/proxy.h"

namespace tarvo::net {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// Errors arrive as the first element of the result instead of being thrown, which lets each step
// return its own message.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Bounds what a proxy can make us buffer before the blank line that ends its answer.
constexpr std::size_t kMaxConnectAnswer = 16 * 1024;

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

Result<std::string> percent_decode(std::string_view s) {
  auto decoded = tarvo::percent_decode(s, {.bad_escape = PercentDecoding::BadEscape::refused});
  if (!decoded) return fail("bad percent escape in proxy credentials");
  return std::move(*decoded);
}

// EVP_EncodeBlock also writes a terminating NUL, hence the extra byte, and returns the length
// without it: 5 input bytes reserve 4 * 2 + 1 = 9 and are cut to 8.
std::string base64(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// The target as it appears in a CONNECT line: IPv6 literals in brackets.
std::string authority(std::string_view host, std::uint16_t port) {
  return fmt::format("{}:{}", bracketed_host(host), port);
}

// A peer's text in our error messages: printable ASCII only, bounded.
std::string printable(std::string_view s) {
  std::string out;
  for (char c : s.substr(0, 200)) out += (c >= 0x20 && c < 0x7f) ? c : '?';
  return out;
}

// The step becomes the outer text and the system's message and code its cause.
Error io_error(std::string step, const error_code& ec) {
  return Error(std::move(step), Error::os(ec.message(), ec.value()));
}

const char* socks5_reply_text(unsigned code) {
  switch (code) {
    case 1:
      return "general SOCKS server failure";
    case 2:
      return "connection not allowed by ruleset";
    case 3:
      return "network unreachable";
    case 4:
      return "host unreachable";
    case 5:
      return "connection refused";
    case 6:
      return "TTL expired";
    case 7:
      return "command not supported";
    case 8:
      return "address type not supported";
    default:
      return "unknown reply";
  }
}

}  // namespace

// Leaves out the credentials, since open_tunnel() puts this text into its errors.
std::string ProxyEndpoint::display() const {
  return fmt::format("{}://{}", kind == Kind::http ? "http" : "socks5", authority(host, port));
}

// Takes the URL apart from the outside in: scheme, then anything from the first slash, then
// credentials, then host and port. "bob:p%40ss@box:9050/x" gives user "bob", password "p@ss", host
// "box" and port 9050. Without a scheme the kind stays at the endpoint's default.
Result<ProxyEndpoint> parse_proxy_url(std::string_view url) {
  ProxyEndpoint ep;
  std::string_view rest = trim(url);
  auto sep = rest.find("://");
  if (sep != std::string_view::npos) {
    auto scheme = lower(rest.substr(0, sep));
    rest.remove_prefix(sep + 3);
    if (scheme == "http") {
      ep.kind = ProxyEndpoint::Kind::http;
    } else if (scheme == "socks5" || scheme == "socks5h") {
      // Both spellings mean the same here, because socks5_handshake() hands a host name to the
      // proxy unresolved.
      ep.kind = ProxyEndpoint::Kind::socks5;
    } else {
      return fail(fmt::format("unsupported proxy scheme '{}'", printable(scheme)));
    }
  }
  // Set once the kind is known; a port in the address replaces it below.
  ep.port = ep.kind == ProxyEndpoint::Kind::http ? 80 : 1080;
  // Cut before the credentials are looked for, so a slash inside a password has to be written as
  // "%2F".
  if (auto slash = rest.find('/'); slash != std::string_view::npos) rest = rest.substr(0, slash);
  // The last "@" separates, so "bob:p@ss@box" still has the host "box".
  if (auto at = rest.rfind('@'); at != std::string_view::npos) {
    auto userinfo = rest.substr(0, at);
    rest.remove_prefix(at + 1);
    auto colon = userinfo.find(':');
    // Split first and decoded after, so an encoded colon stays part of the name: "a%3Ab:c" is user
    // "a:b" with password "c".
    auto user = percent_decode(userinfo.substr(0, colon));
    if (!user) return fail(user.error());
    ep.username = *user;
    if (colon != std::string_view::npos) {
      auto pass = percent_decode(userinfo.substr(colon + 1));
      if (!pass) return fail(pass.error());
      ep.password = *pass;
    }
  }
  const auto split = split_host_port(rest);
  if (!split) {
    return fail(split.error() == HostPortFault::unclosed_bracket ? "proxy address has an unclosed '['"
                                                                 : "proxy address has text after ']'");
  }
  ep.host = std::string(split->host);
  if (ep.host.empty()) return fail("proxy address has no host");
  if (!split->port.empty()) {
    const auto port = parse_port(split->port);
    if (!port) {
      if (port.error().out_of_range)
        return fail(fmt::format("proxy port {} out of range", port.error().value));
      return fail(fmt::format("proxy port '{}' is not a number", printable(split->port)));
    }
    ep.port = *port;
  }
  return ep;
}

// An empty optional means a direct connection. A setting that cannot be parsed is an error and
// does not fall back to direct. `url` matters only in system mode, where the platform's settings
// choose by it.
Result<std::optional<ProxyEndpoint>> proxy_for(const ProxyConfig& config, std::string_view url) {
  std::optional<std::string> proxy_url;
  switch (config.mode) {
    case ProxyConfig::Mode::none:
      return std::optional<ProxyEndpoint>{};
    case ProxyConfig::Mode::explicit_:
      proxy_url = config.url;
      break;
    case ProxyConfig::Mode::system:
      proxy_url = config.current_system_settings().proxy_for_url(url);
      if (!proxy_url) return std::optional<ProxyEndpoint>{};
      break;
  }
  auto ep = parse_proxy_url(*proxy_url);
  if (!ep) return fail(ep.error().context("invalid proxy setting"));
  return std::optional<ProxyEndpoint>(std::move(*ep));
}

// Expects a socket already connected to the proxy. The socket is a reference and must outlive the
// coroutine, while `proxy` and `host` are copies that the frame keeps across each suspension.
asio::awaitable<Status> http_connect_handshake(tcp::socket& socket, ProxyEndpoint proxy,
                                               std::string host, std::uint16_t port) {
  auto target = authority(host, port);
  std::string request = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n", target);
  if (!proxy.username.empty() || !proxy.password.empty())
    request +=
        fmt::format("Proxy-Authorization: Basic {}\r\n", base64(proxy.username + ":" + proxy.password));
  request += "\r\n";
  auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(request), kTuple);
  if (wec) co_return fail(io_error("sending CONNECT to the proxy failed", wec));

  std::string answer;
  // The read may fetch bytes beyond the blank line; `header_len` counts up to and including it.
  // "HTTP/1.1 200 OK" with its blank line is 19 bytes, so an `answer` of 24 bytes holds 5 too
  // many, which the last check refuses.
  auto [rec, header_len] = co_await asio::async_read_until(
      socket, asio::dynamic_buffer(answer, kMaxConnectAnswer), "\r\n\r\n", kTuple);
  if (rec) {
    // Only a close before the first byte gets this message; a close in the middle of the answer is
    // reported as a read failure.
    if (rec == asio::error::eof && answer.empty())
      co_return fail("proxy closed the connection without answering CONNECT");
    // not_found means the buffer reached its limit without a blank line in it.
    if (rec == asio::error::not_found) co_return fail("proxy's answer to CONNECT is too long");
    co_return fail(io_error("reading the proxy's answer to CONNECT failed", rec));
  }
  std::string_view line(answer);
  line = line.substr(0, line.find("\r\n"));
  // "HTTP/1.1 200 Connection established"
  if (!line.starts_with("HTTP/") || line.find(' ') == std::string_view::npos)
    co_return fail(fmt::format("proxy answered CONNECT with a bad status line: '{}'", printable(line)));
  // From "HTTP/1.1 407 Proxy Authentication Required" this leaves "407" as the code and the words
  // after it as the reason. A line that ends with the code gives an empty reason.
  auto status_part = trim(line.substr(line.find(' ') + 1));
  auto code_text = status_part.substr(0, status_part.find(' '));
  auto reason = code_text.size() < status_part.size() ? trim(status_part.substr(code_text.size())) : "";
  // The length is tested first, which keeps the three index accesses in range.
  if (code_text.size() != 3 || !std::isdigit(static_cast<unsigned char>(code_text[0])) ||
      !std::isdigit(static_cast<unsigned char>(code_text[1])) ||
      !std::isdigit(static_cast<unsigned char>(code_text[2])))
    co_return fail(fmt::format("proxy answered CONNECT with a bad status line: '{}'", printable(line)));
  // Any 2xx code opens the tunnel, not just 200.
  if (code_text[0] != '2') {
    co_return fail(reason.empty()
                       ? fmt::format("proxy refused CONNECT: {}", code_text)
                       : fmt::format("proxy refused CONNECT: {} {}", code_text, printable(reason)));
  }
  // Nothing may follow the answer before the client speaks: anything here would be lost or misread.
  if (answer.size() > header_len) co_return fail("proxy sent data after its answer to CONNECT");
  co_return Status{};
}

namespace {

// One step of the SOCKS5 handshake: sends `request` and reads the fixed-size head of the proxy's answer; a
// failure of either is the step's failure.
template <std::size_t N>
asio::awaitable<Result<std::array<unsigned char, N>>> socks5_exchange(tcp::socket& socket,
                                                                      std::vector<unsigned char> request,
                                                                      std::string step) {
  auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(request), kTuple);
  if (wec) co_return fail(io_error(step, wec));
  std::array<unsigned char, N> answer{};
  // Completes only with all N bytes, or with an error if the proxy closes early, so callers may
  // index the whole array.
  auto [rec, rn] = co_await asio::async_read(socket, asio::buffer(answer), kTuple);
  if (rec) co_return fail(io_error(step, rec));
  co_return answer;
}

}  // namespace

// Runs greeting, optional login and CONNECT in that order, each waiting for the proxy's answer to
// the one before. Works on a socket already connected to the proxy.
asio::awaitable<Status> socks5_handshake(tcp::socket& socket, ProxyEndpoint proxy,
                                         std::string host, std::uint16_t port) {
  const bool with_auth = !proxy.username.empty() || !proxy.password.empty();
  // Each length travels in a single byte; checking here means nothing has been sent when it does
  // not fit.
  if (proxy.username.size() > 255 || proxy.password.size() > 255)
    co_return fail("SOCKS5 username or password longer than 255 bytes");
  error_code addr_ec;
  // `addr_ec` doubles as the choice made below: set, the host is a name; clear, it is an address
  // literal.
  auto address = asio::ip::make_address(std::string(host), addr_ec);
  if (addr_ec && host.size() > 255) co_return fail("host name too long for SOCKS5");

  // Greeting: version 5, then the methods we accept.
  std::vector<unsigned char> greeting = {0x05};
  if (with_auth) {
    // Count 2, then the methods: 0x00 for no authentication and 0x02 for username and password.
    // The proxy may pick either, so credentials that were given can go unused.
    greeting.insert(greeting.end(), {0x02, 0x00, 0x02});
  } else {
    greeting.insert(greeting.end(), {0x01, 0x00});
  }
  auto greeted = co_await socks5_exchange<2>(socket, std::move(greeting), "SOCKS5 greeting failed");
  if (!greeted) co_return fail(greeted.error());
  const auto& choice = *greeted;
  if (choice[0] != 0x05) co_return fail("SOCKS5 greeting failed: the proxy does not speak SOCKS5");
  if (choice[1] == 0x02 && with_auth) {
    // The login has a version byte of its own, 0x01, followed by two length-prefixed strings:
    // "bob" and "pw" go out as 01 03 "bob" 02 "pw".
    std::vector<unsigned char> auth = {0x01, static_cast<unsigned char>(proxy.username.size())};
    auth.insert(auth.end(), proxy.username.begin(), proxy.username.end());
    auth.push_back(static_cast<unsigned char>(proxy.password.size()));
    auth.insert(auth.end(), proxy.password.begin(), proxy.password.end());
    auto verdict = co_await socks5_exchange<2>(socket, std::move(auth), "SOCKS5 authentication failed");
    if (!verdict) co_return fail(verdict.error());
    if ((*verdict)[1] != 0x00) co_return fail("SOCKS5 proxy rejected the username or password");
  } else if (choice[1] != 0x00) {
    // An answer of 0x02 when only 0x00 was offered means the proxy insists on a login; other
    // values, such as 0xff, mean that no offered method suits it.
    co_return fail(with_auth || choice[1] != 0x02
                       ? "SOCKS5 proxy accepts none of the offered authentication methods"
                       : "SOCKS5 proxy requires a username and password");
  }

  // CONNECT request: a domain name unless the host is an address literal.
  std::vector<unsigned char> req = {0x05, 0x01, 0x00};
  if (!addr_ec && address.is_v4()) {
    req.push_back(0x01);
    auto b = address.to_v4().to_bytes();
    req.insert(req.end(), b.begin(), b.end());
  } else if (!addr_ec) {
    req.push_back(0x04);
    auto b = address.to_v6().to_bytes();
    req.insert(req.end(), b.begin(), b.end());
  } else {
    req.push_back(0x03);
    // Fits in one byte, as names longer than 255 were refused before the greeting.
    req.push_back(static_cast<unsigned char>(host.size()));
    req.insert(req.end(), host.begin(), host.end());
  }
  // High byte first: port 443 goes out as 0x01 0xbb.
  req.push_back(static_cast<unsigned char>(port >> 8));
  req.push_back(static_cast<unsigned char>(port & 0xff));
  // Only the four fixed bytes are read at first, because the last of them, the address type,
  // decides how many follow.
  auto reply = co_await socks5_exchange<4>(socket, std::move(req), "SOCKS5 CONNECT request failed");
  if (!reply) co_return fail(reply.error());
  const auto& head = *reply;
  if (head[0] != 0x05) co_return fail("SOCKS5 CONNECT request failed: bad reply version");
  if (head[1] != 0x00)
    co_return fail(fmt::format("SOCKS5 proxy refused CONNECT: {} ({})", socks5_reply_text(head[1]), head[1]));
  // Skip the bound address and port the proxy reports.
  std::size_t rest = 0;
  // The length has to be exact: bytes left unread would appear at the front of the target's
  // stream, and reading more would wait for, or swallow, data of the target. A reported name of 9
  // bytes leaves 9 + 2 = 11 to skip after its length byte.
  if (head[3] == 0x01) {
    rest = 4 + 2;
  } else if (head[3] == 0x04) {
    rest = 16 + 2;
  } else if (head[3] == 0x03) {
    unsigned char len = 0;
    auto [lec, ln] = co_await asio::async_read(socket, asio::buffer(&len, 1), kTuple);
    if (lec) co_return fail(io_error("SOCKS5 CONNECT request failed", lec));
    rest = std::size_t{len} + 2;
  } else {
    co_return fail("SOCKS5 CONNECT request failed: bad address type in reply");
  }
  // Room for the longest case, a 255-byte name and the two port bytes.
  std::array<unsigned char, 257> skip{};
  auto [sec, sn] = co_await asio::async_read(socket, asio::buffer(skip.data(), rest), kTuple);
  if (sec) co_return fail(io_error("SOCKS5 CONNECT request failed", sec));
  co_return Status{};
}

// Resolves only the proxy's own name; the target goes to the proxy as given. The socket stays the
// caller's: a handshake that fails does not close it here.
asio::awaitable<Status> open_tunnel(tcp::socket& socket, ProxyEndpoint proxy, std::string host,
                                    std::uint16_t port) {
  tcp::resolver resolver(socket.get_executor());
  auto [rec, endpoints] = co_await resolver.async_resolve(proxy.host, std::to_string(proxy.port), kTuple);
  if (rec) co_return fail(io_error(fmt::format("resolving proxy {} failed", proxy.display()), rec));
  // Tries the resolved addresses in turn until one connects, so an error means that none did.
  auto [cec, ep] = co_await asio::async_connect(socket, endpoints, kTuple);
  if (cec) co_return fail(io_error(fmt::format("connecting to proxy {} failed", proxy.display()), cec));
  // Asio opened this one itself, without close-on-exec.
  set_close_on_exec(socket.native_handle());
  if (proxy.kind == ProxyEndpoint::Kind::http)
    co_return co_await http_connect_handshake(socket, proxy, host, port);
  co_return co_await socks5_handshake(socket, proxy, host, port);
}

}  // namespace tarvo::net
