#pragma once
// The one URL parser of the system (libcurl's URL API underneath), so that the proxy rules, the HTTP
// client and the WebSocket client always agree on a URL's host and port.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace tarvo::platform {

struct UrlParts {
  std::string scheme;                 // lower case
  std::string host;                   // lower case, an IPv6 literal without its brackets
  std::optional<std::uint16_t> port;  // as written; none when the URL gives no port
  std::uint16_t effective_port = 0;   // the port, else the scheme's (http/ws 80, https/wss 443; else 0)
  bool has_credentials = false;       // "user[:password]@" before the host
  std::string target;                 // path and query, "/" when empty; the fragment is dropped
};

// Why a URL was refused: a short English text that never repeats the URL (tokens travel in URLs).
tl::expected<UrlParts, std::string> parse_url(std::string_view url);

// The host as written before ":port": an IPv6 literal in brackets.
std::string host_for_authority(std::string_view host);

}  // namespace tarvo::platform
