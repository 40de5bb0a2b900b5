/*
 * Decides which proxy, if any, the connection for a URL goes through. proxy_for_url takes the URL
 * apart with parse_url_target, picks the setting for its scheme with all_proxy as the fallback,
 * then lets no_proxy_matches veto the choice. That function normalizes the host once and hands the
 * list's entries to entry_matches until one matches. An entry is tried as "*", then as a CIDR
 * range, then as an IP address, then as a domain suffix, and one with a malformed range or port
 * matches nothing.
 */
#include "platform/proxy.h"

#include "common/unicode.h"
#include "platform/url.h"

#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <vector>

namespace tarvo::platform {

namespace {

std::optional<std::uint16_t> parse_port(std::string_view s) {
  // Five digits reach 99999 at most, so `v` cannot overflow before the range check: "65536" passes
  // the loop and is refused after it. Port 0 is accepted, which also lets entry_matches read a
  // "/0" prefix length here.
  if (s.empty() || s.size() > 5) return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

// An address as 16 bytes (IPv4 as its mapped IPv6 form) so one comparison serves both.
struct Address {
  std::array<unsigned char, 16> bytes{};
  bool v4 = false;
};

std::optional<Address> parse_ip(std::string_view text) {
  std::string s(text);
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  Address a;
  unsigned char buf[16];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) {
    a.v4 = true;
    a.bytes[10] = a.bytes[11] = 0xff;
    std::memcpy(a.bytes.data() + 12, buf, 4);
    return a;
  }
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1) {
    std::memcpy(a.bytes.data(), buf, 16);
    return a;
  }
  return std::nullopt;
}

// Compares whole bytes, then the high bits of the last one: with 12 bits, byte 0 is masked with
// 0xff and byte 1 with 0xf0. Zero bits match any pair.
bool prefix_equal(const Address& a, const Address& b, unsigned bits) {
  for (unsigned i = 0; i < 16 && bits > 0; ++i) {
    unsigned take = bits >= 8 ? 8 : bits;
    unsigned char mask = static_cast<unsigned char>(0xff << (8 - take));
    if ((a.bytes[i] & mask) != (b.bytes[i] & mask)) return false;
    bits -= take;
  }
  return true;
}

// Splits "host:port", "[v6]:port", bare v6 (several colons: no port).
void split_entry(std::string_view entry, std::string_view& host, std::optional<std::uint16_t>& port,
                 bool& bad_port) {
  bad_port = false;
  port.reset();
  host = entry;
  if (!entry.empty() && entry.front() == '[') {
    auto close = entry.find(']');
    if (close == std::string_view::npos) return;
    host = entry.substr(1, close - 1);
    auto rest = entry.substr(close + 1);
    if (rest.size() > 1 && rest.front() == ':') {
      port = parse_port(rest.substr(1));
      bad_port = !port;
    }
    return;
  }
  auto first = entry.find(':');
  // Exactly one colon separates a port; "::1" has more and stays whole as the host.
  if (first != std::string_view::npos && entry.find(':', first + 1) == std::string_view::npos) {
    host = entry.substr(0, first);
    port = parse_port(entry.substr(first + 1));
    bad_port = !port;
  }
}

bool entry_matches(std::string_view raw, const std::string& host, std::uint16_t port) {
  std::string entry = unicode::ascii_lower(raw);
  if (entry == "*") return true;
  std::string_view ehost;
  std::optional<std::uint16_t> eport;
  bool bad_port = false;
  // A CIDR range's "/bits" never carries a port.
  auto slash = entry.find('/');
  if (slash != std::string::npos) {
    auto addr = parse_ip(std::string_view(entry).substr(0, slash));
    auto bits = parse_port(std::string_view(entry).substr(slash + 1));
    auto target = parse_ip(host);
    // Both sides must be of one family, otherwise "::/0" would also take in the mapped form of
    // IPv4 hosts. A host given as a name does not parse as an address, so no range covers it.
    if (!addr || !bits || !target || addr->v4 != target->v4) return false;
    unsigned b = *bits;
    if (addr->v4) {
      if (b > 32) return false;
      // The IPv4 bytes sit behind 96 bits of mapped prefix, so "/8" compares 104 bits: up to and
      // including byte 12, the first of the IPv4 address.
      b += 96;
    } else if (b > 128) {
      return false;
    }
    return prefix_equal(*addr, *target, b);
  }
  split_entry(entry, ehost, eport, bad_port);
  if (bad_port || ehost.empty()) return false;
  if (eport && *eport != port) return false;
  // Comparing bytes instead of text makes "::1" equal to "0:0:0:0:0:0:0:1". An address entry is
  // settled here and never reaches the suffix rules.
  if (auto addr = parse_ip(ehost)) {
    auto target = parse_ip(host);
    return target && target->bytes == addr->bytes;
  }
  // "*.example.com" loses its star here and its dot on the next line, so all three spellings of a
  // domain end up as "example.com".
  if (ehost.starts_with("*.")) ehost.remove_prefix(1);
  if (ehost.starts_with(".")) ehost.remove_prefix(1);
  while (!ehost.empty() && ehost.back() == '.') ehost.remove_suffix(1);
  if (ehost.empty()) return false;
  if (host == ehost) return true;
  // The dot in front of the suffix keeps "badexample.com" from matching "example.com". The size
  // test comes first so that the index cannot wrap below zero.
  return host.size() > ehost.size() && host.ends_with(ehost) && host[host.size() - ehost.size() - 1] == '.';
}

}  // namespace

std::optional<UrlTarget> parse_url_target(std::string_view url) {
  // The system's one URL parser, so these rules and the connection never disagree about a host.
  auto parts = parse_url(url);
  if (!parts) return std::nullopt;
  UrlTarget t;
  t.scheme = std::move(parts->scheme);
  t.host = std::move(parts->host);
  while (!t.host.empty() && t.host.back() == '.') t.host.pop_back();
  if (t.host.empty()) return std::nullopt;
  t.port = parts->port ? *parts->port : (t.scheme == "https" || t.scheme == "wss" ? 443 : 80);
  return t;
}

bool no_proxy_matches(std::string_view no_proxy, std::string_view host_in, std::uint16_t port) {
  std::string host = unicode::ascii_lower(host_in);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  while (!host.empty() && host.back() == '.') host.pop_back();
  std::size_t i = 0;
  while (i < no_proxy.size()) {
    while (i < no_proxy.size() && (no_proxy[i] == ',' || no_proxy[i] == ' ' || no_proxy[i] == '\t')) ++i;
    std::size_t j = i;
    while (j < no_proxy.size() && no_proxy[j] != ',' && no_proxy[j] != ' ' && no_proxy[j] != '\t') ++j;
    if (j > i && entry_matches(no_proxy.substr(i, j - i), host, port)) return true;
    i = j;
  }
  return false;
}

std::optional<std::string> SystemProxySettings::proxy_for_url(std::string_view url) const {
  auto target = parse_url_target(url);
  if (!target) return std::nullopt;
  std::string chosen;
  if (target->scheme == "https" || target->scheme == "wss") {
    chosen = https_proxy;
  } else if (target->scheme == "http" || target->scheme == "ws") {
    chosen = http_proxy;
  } else {
    // all_proxy is not consulted for other schemes: they connect directly even when it is set.
    return std::nullopt;
  }
  if (chosen.empty()) chosen = all_proxy;
  if (chosen.empty()) return std::nullopt;
  if (no_proxy_matches(no_proxy, target->host, target->port)) return std::nullopt;
  if (chosen.find("://") == std::string::npos) chosen = "http://" + chosen;
  return chosen;
}

}  // namespace tarvo::platform
