#pragma once
// The host and port of a URL authority or a proxy address: "host", "host:port", "[v6]" and "[v6]:port".
#include <cstdint>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace tarvo::net {

struct HostPortText {
  std::string_view host;  // without brackets; may be empty
  std::string_view port;  // empty when no port is given
};

enum class HostPortFault { unclosed_bracket, text_after_bracket };

// Splits at the last ':' (an IPv6 literal stands in brackets). Checks neither part.
tl::expected<HostPortText, HostPortFault> split_host_port(std::string_view authority);

struct PortFault {
  bool out_of_range = false;  // digits, but 0 or above 65535 (`value`); otherwise not a number
  unsigned long value = 0;
};

// A decimal port from 1 to 65535.
tl::expected<std::uint16_t, PortFault> parse_port(std::string_view digits);

// The host as written before ":port": an IPv6 literal in brackets.
std::string bracketed_host(std::string_view host);

}  // namespace tarvo::net
