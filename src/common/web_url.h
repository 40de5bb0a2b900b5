#pragma once
// URLs as a browser reads them (the WHATWG URL Standard's basic URL parser, without a base URL), for the
// settings that are compared with what browsers send: the scheme is lower-cased, "\" counts as "/" and
// slashes after "http:" are skipped, hosts are percent-decoded, mapped to ASCII (IDNA) and lower-cased,
// IPv4 short and hex forms become dotted decimal (127.1 is 127.0.0.1), IPv6 addresses are compressed, the
// scheme's default port is dropped and "." and ".." path segments are resolved.
//
// The special schemes (http, https, ws, wss, ftp) are parsed in full. For file and the other schemes only
// the scheme is checked and the rest split loosely: no setting here needs more of them. The HTTP client
// keeps its own parser (platform/url.h); this one only judges and normalises texts.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tarvo {

struct WebUrl {
  enum class HostKind { none, domain, ipv4, ipv6, opaque };

  std::string scheme;  // lower case, without ":"
  std::string username;
  std::string password;
  HostKind host_kind = HostKind::none;
  std::string host;                   // serialised: "example.com", "127.0.0.1", "[::1]"; empty for none
  std::optional<std::uint16_t> port;  // none when absent or the scheme's default
  std::string path;                   // serialised ("/" at least for a special scheme)
  std::optional<std::string> query;   // without "?"; "" for a lone "?"
  std::optional<std::string> fragment;

  bool special() const;
  bool has_credentials() const { return !username.empty() || !password.empty(); }
  // "scheme://host[:port]": the origin of a special URL with a host.
  std::string origin() const;
  // "host[:port]" as a Host header names it.
  std::string authority() const;
};

// Fails with a short English reason (never the input, which may carry a secret) when the text is no
// absolute URL.
Result<WebUrl> parse_web_url(std::string_view input);

}  // namespace tarvo
