/*
 * Splits an authority into host and port text, parses the port, and brackets a host for writing;
 * the split returns views, valid only while the caller's text lives.
 */
#include "net/host_port.h"

namespace tarvo::net {

tl::expected<HostPortText, HostPortFault> split_host_port(std::string_view authority) {
  HostPortText out;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return tl::unexpected(HostPortFault::unclosed_bracket);
    out.host = authority.substr(1, close - 1);
    const auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return tl::unexpected(HostPortFault::text_after_bracket);
      out.port = after.substr(1);
    }
    return out;
  }
  const auto colon = authority.rfind(':');
  // With no colon, npos makes this the whole text; an unbracketed "::1" gives host ":" and port
  // "1".
  out.host = authority.substr(0, colon);
  if (colon != std::string_view::npos) out.port = authority.substr(colon + 1);
  return out;
}

tl::expected<std::uint16_t, PortFault> parse_port(std::string_view digits) {
  unsigned long port = 0;
  for (const char c : digits) {
    // Stops before the value can grow without bound; what got that far is not a port number.
    if (c < '0' || c > '9' || port > 65535) return tl::unexpected(PortFault{});
    port = port * 10 + static_cast<unsigned long>(c - '0');
  }
  if (digits.empty()) return tl::unexpected(PortFault{});
  // "70000" ends here with its value, while "700000" already fails in the loop at its sixth digit,
  // as not a number.
  if (port == 0 || port > 65535) return tl::unexpected(PortFault{true, port});
  return static_cast<std::uint16_t>(port);
}

std::string bracketed_host(std::string_view host) {
  // Expects the host without brackets, as split_host_port gives it; "[::1]" would get a second
  // pair.
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]";
  return std::string(host);
}

}  // namespace tarvo::net
