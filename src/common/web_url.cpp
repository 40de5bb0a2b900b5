/*
 * Parses an absolute URL into normalised parts, following the URL Standard's rules for
 * percent-encoding, hosts and dot segments. parse_web_url strips the input, reads the scheme, cuts
 * off the fragment and then the query, splits the authority into credentials, host and port, and
 * treats what is left as the path. The scheme comes first because it decides whether "\"
 * separates, how the host is read and which port is dropped as the default. parse_host picks
 * between IPv6, opaque, IPv4 and domain forms, and an error in any part ends the whole parse.
 */
#include "common/web_url.h"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <memory>
#include <vector>

#include "common/percent_coding.h"

namespace tarvo {

namespace {

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// Meaningful only for characters that passed is_ascii_hex; there is no error value. 'F' becomes
// 'f' and gives 15.
int hex_value(char c) {
  if (is_ascii_digit(c)) return c - '0';
  return ascii_lower(c) - 'a' + 10;
}

// Expects a lower-case scheme. An empty result means no port is implied, so any port written in
// the URL is kept.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool special_scheme(std::string_view scheme) { return default_port(scheme).has_value() || scheme == "file"; }

// The percent-encode sets of the standard, as predicates over one byte.
bool in_c0_control_set(unsigned char c) { return c < 0x20 || c > 0x7E; }
// The sets from here on build on one another, so a byte added to a lower one is encoded in more
// places. None of them holds "%", so escapes already present in the input are not encoded a second
// time.
bool in_fragment_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool in_query_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
// Only special schemes encode the apostrophe in a query.
bool in_special_query_set(unsigned char c) { return in_query_set(c) || c == '\''; }
bool in_path_set(unsigned char c) {
  return in_query_set(c) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
}
bool in_userinfo_set(unsigned char c) {
  return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
         (c >= '[' && c <= '^') || c == '|';
}

// The sets above name the bytes to encode; the encoder takes the bytes kept.
template <bool (*in_set)(unsigned char)>
bool outside(unsigned char c) {
  return !in_set(c);
}

// "%" is missing on purpose of the opaque hosts, which keep their escapes; the domain check below
// adds it, because a domain has been decoded by then.
bool forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00:
    case 0x09:
    case 0x0A:
    case 0x0D:
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}
bool forbidden_domain_code_point(unsigned char c) {
  return forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// Returns at least one part, so callers may use back() unchecked. Empty parts are kept: "1.2."
// gives "1", "2" and "". The parts are views into text.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
}

// The IPv4 number parser: decimal, "0x" hex or leading-zero octal; none when it is not a number.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  // Only "0x" gets here, a bare prefix that counts as zero. A single "0" stays decimal and is read
  // below.
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : part) {
    int digit = -1;
    if (radix == 16 && is_ascii_hex(c)) digit = hex_value(c);
    if (radix == 10 && is_ascii_digit(c)) digit = c - '0';
    if (radix == 8 && c >= '0' && c <= '7') digit = c - '0';
    if (digit < 0) return std::nullopt;
    // Any value past 2^32 fails later; stop growing there.
    value =
        std::min<std::uint64_t>(value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit),
                                std::uint64_t{1} << 40);
  }
  return value;
}

// Decides whether a host must be an IPv4 address, looking only at its last part and ignoring one
// trailing dot. "example.com" is a domain, while "a.0x1" has to parse as an address or fail.
bool ends_in_a_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const auto last = parts.back();
  // "09" is not a valid octal number, but being all digits it still commits the host to IPv4, so
  // parse_ipv4 rejects it instead of letting it pass as a domain.
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_ascii_digit)) return true;
  return ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail("IPv4 address with too many parts");
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return fail("invalid IPv4 address");
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return fail("IPv4 address part out of range");
  }
  // The last number fills all the bytes the earlier ones leave. For "127.1" there are two numbers,
  // so the limit is 2^24, and 127 << 24 plus 1 gives 127.0.0.1. With four numbers the limit is
  // 256.
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return fail("IPv4 address part out of range");
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  char out[16];
  std::snprintf(out, sizeof out, "%u.%u.%u.%u", static_cast<unsigned>((address >> 24) & 0xFF),
                static_cast<unsigned>((address >> 16) & 0xFF), static_cast<unsigned>((address >> 8) & 0xFF),
                static_cast<unsigned>(address & 0xFF));
  return std::string(out);
}

// The IPv6 parser of the standard, then its serialiser (the first longest run of two or more zero
// pieces compressed, lower-case hex), in brackets.
Result<std::string> parse_ipv6(std::string_view input) {
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t i = 0;
  // Reads past the end give '\0', so looking ahead needs no bounds check. The input may itself
  // hold a zero byte, hence the separate tests of i against its size.
  auto at = [&](std::size_t k) -> char { return k < input.size() ? input[k] : '\0'; };
  const auto invalid = [] { return fail("invalid IPv6 address"); };
  if (at(i) == ':') {
    if (at(i + 1) != ':') return invalid();
    i += 2;
    // compress holds the index of the first piece after "::", and piece moves on by one because
    // "::" stands for at least one zero piece.
    compress = ++piece;
  }
  while (i < input.size()) {
    if (piece == 8) return invalid();
    if (at(i) == ':') {
      // A second "::" would make the length of both gaps ambiguous.
      if (compress) return invalid();
      ++i;
      compress = ++piece;
      continue;
    }
    std::uint32_t value = 0;
    std::size_t length = 0;
    while (length < 4 && i < input.size() && is_ascii_hex(at(i))) {
      value = value * 0x10 + static_cast<std::uint32_t>(hex_value(at(i)));
      ++i;
      ++length;
    }
    if (at(i) == '.' && i < input.size()) {
      if (length == 0) return invalid();
      // The digits just read as hex were the first decimal number of an embedded IPv4 address, so
      // go back and read them again as decimal.
      i -= length;
      // The embedded address fills two pieces, so it can start at piece 6 at the latest.
      if (piece > 6) return invalid();
      std::size_t numbers_seen = 0;
      while (i < input.size()) {
        std::optional<std::uint32_t> ipv4_piece;
        if (numbers_seen > 0) {
          if (at(i) == '.' && numbers_seen < 4) {
            ++i;
          } else {
            return invalid();
          }
        }
        if (!is_ascii_digit(at(i)) || i >= input.size()) return invalid();
        while (i < input.size() && is_ascii_digit(at(i))) {
          const auto number = static_cast<std::uint32_t>(at(i) - '0');
          if (!ipv4_piece) {
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            // A digit after a leading zero is refused, so "01" is invalid here although parse_ipv4
            // would read it as octal.
            return invalid();
          } else {
            ipv4_piece = *ipv4_piece * 10 + number;
          }
          if (*ipv4_piece > 255) return invalid();
          ++i;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return invalid();
      break;
    }
    if (i < input.size() && at(i) == ':') {
      ++i;
      // A single trailing ":" is an error. In "1::" the second colon is instead taken by the
      // compression branch at the top of the loop.
      if (i >= input.size()) return invalid();
    } else if (i < input.size()) {
      return invalid();
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress) {
    // Moves the pieces written after "::" to the end, last one first, leaving zeros in the gap.
    // For "1::2" the 2 sits at index 2 with compress 2 and piece 3, so one swap puts it at index
    // 7.
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return invalid();
  }

  std::optional<std::size_t> best_start;
  // Starting at 1 leaves a lone zero piece written out, and the strict comparison below keeps the
  // first of equally long runs: 1:0:0:2:0:0:3:4 becomes [1::2:0:0:3:4].
  std::size_t best_length = 1;
  for (std::size_t k = 0; k < 8;) {
    if (address[k] != 0) {
      ++k;
      continue;
    }
    std::size_t end = k;
    while (end < 8 && address[end] == 0) ++end;
    if (end - k > best_length) {
      best_start = k;
      best_length = end - k;
    }
    k = end;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (std::size_t k = 0; k < 8; ++k) {
    if (ignore0 && address[k] == 0) continue;
    ignore0 = false;
    if (best_start && *best_start == k) {
      // The piece before the run has already written its own colon, so one more completes "::"; at
      // the start of the address both are needed.
      out += k == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    char buf[8];
    std::snprintf(buf, sizeof buf, "%x", address[k]);
    out += buf;
    if (k != 7) out += ':';
  }
  out += ']';
  return out;
}

// Domain to ASCII with the standard's UTS #46 options; plain ASCII without "xn--" labels is only
// lower-cased, as the standard allows.
Result<std::string> domain_to_ascii(const std::string& domain) {
  bool ascii = true;
  for (char c : domain) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  // A label starting with "xn--" goes through ICU even in an all-ASCII name, so that its encoded
  // form gets validated.
  bool punycode = false;
  for (auto label : split_dots(domain)) {
    punycode = punycode || (label.size() >= 4 && ascii_lower(label[0]) == 'x' &&
                            ascii_lower(label[1]) == 'n' && label[2] == '-' && label[3] == '-');
  }
  if (ascii && !punycode) {
    std::string out = domain;
    for (auto& c : out) c = ascii_lower(c);
    return out;
  }
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UIDNA, void (*)(UIDNA*)> idna(
      uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status),
      uidna_close);
  if (U_FAILURE(status) || !idna) return fail("international domain names are not available");
  std::string out(domain.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  const auto length = uidna_nameToASCII_UTF8(idna.get(), domain.data(), static_cast<int32_t>(domain.size()),
                                             out.data(), static_cast<int32_t>(out.size()), &info, &status);
  if (U_FAILURE(status) || length < 0) return fail("invalid international domain name");
  // CheckHyphens and VerifyDnsLength are off in the standard: those findings do not count.
  const std::uint32_t ignored = UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN |
                                UIDNA_ERROR_HYPHEN_3_4 | UIDNA_ERROR_EMPTY_LABEL |
                                UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;
  if ((info.errors & ~ignored) != 0) return fail("invalid international domain name");
  out.resize(static_cast<std::size_t>(length));
  // A name made only of characters that the mapping removes, such as U+00AD, comes out empty.
  if (out.empty()) return fail("empty host");
  return out;
}

struct ParsedHost {
  WebUrl::HostKind kind;
  std::string text;
};

// Brackets mean IPv6 whatever the scheme. Otherwise a host that is not special stays opaque: it is
// neither lower-cased nor decoded, and "1.2" in it is not read as an address.
Result<ParsedHost> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return fail("invalid IPv6 address");
    auto v6 = parse_ipv6(input.substr(1, input.size() - 2));
    if (!v6) return fail(v6.error());
    return ParsedHost{WebUrl::HostKind::ipv6, *v6};
  }
  if (!special) {
    for (char c : input) {
      if (forbidden_host_code_point(static_cast<unsigned char>(c)))
        return fail("forbidden character in host");
    }
    return ParsedHost{WebUrl::HostKind::opaque, percent_encode(input, {.keep = outside<in_c0_control_set>})};
  }
  auto ascii = domain_to_ascii(*percent_decode(input));
  if (!ascii) return fail(ascii.error());
  // Checked after decoding and mapping, since those steps can bring in delimiters: "a%2Fb" passes
  // the splitting of the URL and only here shows its "/".
  for (char c : *ascii) {
    if (forbidden_domain_code_point(static_cast<unsigned char>(c)))
      return fail("forbidden character in host");
  }
  if (ends_in_a_number(*ascii)) {
    auto v4 = parse_ipv4(*ascii);
    if (!v4) return fail(v4.error());
    return ParsedHost{WebUrl::HostKind::ipv4, *v4};
  }
  return ParsedHost{WebUrl::HostKind::domain, *ascii};
}

// An escaped dot counts as a dot in both of these tests, in either case of the hex digit, so
// "/a/%2E%2e/b" resolves just as "/a/../b" does.
bool single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool double_dot(std::string_view s) {
  return s == ".." || s == ".%2e" || s == ".%2E" || s == "%2e." || s == "%2E." || s == "%2e%2e" ||
         s == "%2E%2E" || s == "%2e%2E" || s == "%2E%2e";
}

// The path state for a special URL: "\" separates like "/", dot segments are resolved.
std::string parse_special_path(std::string_view input) {
  std::vector<std::string> segments;
  std::size_t start = 0;
  // The leading separator is skipped so that it does not yield an empty first segment.
  if (!input.empty() && (input.front() == '/' || input.front() == '\\')) start = 1;
  while (true) {
    std::size_t end = start;
    while (end < input.size() && input[end] != '/' && input[end] != '\\') ++end;
    const auto segment = input.substr(start, end - start);
    const bool last = end >= input.size();
    if (double_dot(segment)) {
      // Going above the root is ignored, so "/../a" gives "/a".
      if (!segments.empty()) segments.pop_back();
      // A dot segment at the end leaves an empty segment, which keeps the trailing slash:
      // "/a/b/.." becomes "/a/" and not "/a".
      if (last) segments.emplace_back();
    } else if (single_dot(segment)) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(percent_encode(segment, {.keep = outside<in_path_set>}));
    }
    if (last) break;
    start = end + 1;
  }
  std::string out;
  for (const auto& s : segments) out += "/" + s;
  return out;
}

}  // namespace

bool WebUrl::special() const { return special_scheme(scheme); }

// Leaves out the credentials. An IPv6 host carries its brackets, so the port's colon stays
// unambiguous.
std::string WebUrl::authority() const {
  std::string out = host;
  if (port) out += ":" + std::to_string(*port);
  return out;
}

std::string WebUrl::origin() const { return scheme + "://" + authority(); }

Result<WebUrl> parse_web_url(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go, and so does every tab and line break inside.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string input;
  input.reserve(raw.size());
  for (char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  }

  // Scheme: an ASCII letter, then letters, digits, "+", "-" or ".", up to ":". Without one there is no
  // absolute URL (there is no base to resolve against).
  if (input.empty() || !is_ascii_alpha(input[0])) return fail("no scheme");
  std::size_t colon = 1;
  while (colon < input.size() && (std::isalnum(static_cast<unsigned char>(input[colon])) ||
                                  input[colon] == '+' || input[colon] == '-' || input[colon] == '.')) {
    ++colon;
  }
  if (colon >= input.size() || input[colon] != ':') return fail("no scheme");
  WebUrl url;
  url.scheme = input.substr(0, colon);
  // Must come before special() below, which compares with lower-case names; otherwise "HTTP:"
  // would be handled as an unknown scheme.
  for (auto& c : url.scheme) c = ascii_lower(c);
  // A view into input, as are the pieces cut from it below; the fields of url get strings of their
  // own.
  std::string_view rest = std::string_view(input).substr(colon + 1);
  const bool special = url.special();

  // Fragment and query are cut off first; what remains is the authority and the path.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = percent_encode(rest.substr(hash + 1), {.keep = outside<in_fragment_set>});
    rest = rest.substr(0, hash);
  }
  std::optional<std::string_view> query;
  if (auto mark = rest.find('?'); mark != std::string_view::npos) {
    query = rest.substr(mark + 1);
    rest = rest.substr(0, mark);
  }
  if (query)
    url.query =
        percent_encode(*query, {.keep = special ? outside<in_special_query_set> : outside<in_query_set>});

  auto is_separator = [special](char c) { return c == '/' || (special && c == '\\'); };
  bool has_authority = false;
  if (special && url.scheme != "file") {
    // Any number of slashes (either kind) may stand between "http:" and the host.
    while (!rest.empty() && is_separator(rest.front())) rest.remove_prefix(1);
    has_authority = true;
  } else if (rest.size() >= 2 && is_separator(rest[0]) && is_separator(rest[1])) {
    rest.remove_prefix(2);
    has_authority = true;
  }

  if (has_authority) {
    std::size_t end = 0;
    while (end < rest.size() && !is_separator(rest[end])) ++end;
    std::string_view authority = rest.substr(0, end);
    rest = rest.substr(end);
    // The last "@" ends the credentials, and the first ":" within them splits name from password:
    // "u@x:p:q@h" has the name "u@x", with its "@" encoded, the password "p:q" and the host "h".
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      const auto userinfo = authority.substr(0, at);
      authority = authority.substr(at + 1);
      const auto split = userinfo.find(':');
      url.username = percent_encode(userinfo.substr(0, split), {.keep = outside<in_userinfo_set>});
      if (split != std::string_view::npos)
        url.password = percent_encode(userinfo.substr(split + 1), {.keep = outside<in_userinfo_set>});
      if (authority.empty()) return fail("credentials without a host");
    }
    // The port begins at the first ":" outside brackets.
    std::size_t port_at = std::string_view::npos;
    // Without this, the colons inside "[::1]:8080" would be taken for the start of the port.
    bool in_brackets = false;
    for (std::size_t k = 0; k < authority.size(); ++k) {
      if (authority[k] == '[') in_brackets = true;
      if (authority[k] == ']') in_brackets = false;
      if (authority[k] == ':' && !in_brackets) {
        port_at = k;
        break;
      }
    }
    const auto host_text = authority.substr(0, port_at);
    if (host_text.empty()) {
      if (special && url.scheme != "file") return fail("no host");
      if (port_at != std::string_view::npos) return fail("no host");
    } else {
      auto host = parse_host(host_text, special && url.scheme != "file");
      if (!host) return fail(host.error());
      url.host_kind = host->kind;
      url.host = host->text;
      if (url.scheme == "file" && url.host == "localhost") {
        url.host.clear();
        url.host_kind = WebUrl::HostKind::none;
      }
    }
    if (port_at != std::string_view::npos) {
      const auto digits = authority.substr(port_at + 1);
      std::uint32_t value = 0;
      for (char c : digits) {
        if (!is_ascii_digit(c)) return fail("invalid port");
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Checked at each digit, so value cannot overflow however many digits follow; leading
        // zeros do no harm.
        if (value > 65535) return fail("port out of range");
      }
      if (!digits.empty() && default_port(url.scheme) != static_cast<std::uint16_t>(value)) {
        url.port = static_cast<std::uint16_t>(value);
      }
    }
  }

  if (special) {
    url.path = parse_special_path(rest);
    if (url.path.empty()) url.path = "/";
  } else {
    // Other schemes keep their path as written, dot segments included; only control and non-ASCII
    // bytes are encoded.
    url.path = percent_encode(rest, {.keep = outside<in_c0_control_set>});
  }
  return url;
}

}  // namespace tarvo
