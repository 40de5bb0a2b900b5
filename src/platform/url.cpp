/*
 * Splits a URL into its parts with libcurl, adding stricter checks of its own. parse_url refuses a
 * missing scheme or an empty authority before libcurl sees the text, then fetches the components
 * through part and fills UrlParts from them. A libcurl refusal goes through fault_text, whose
 * fixed wording carries nothing of the URL. host_for_authority puts back the brackets that
 * parse_url strips.
 */
#include "platform/url.h"

#include "common/unicode.h"

#include <curl/curl.h>

#include <memory>

namespace tarvo::platform {

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Copies libcurl's string so that it can be freed at once. An absent component and a failed lookup
// both come back as nullopt, and the callers choose the default.
std::optional<std::string> part(CURLU* u, CURLUPart which, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(u, which, &text, flags) != CURLUE_OK || !text) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

const char* fault_text(CURLUcode code) {
  switch (code) {
    case CURLUE_BAD_PORT_NUMBER:
      return "port out of range or not a number";
    case CURLUE_NO_HOST:
      return "no host";
    case CURLUE_BAD_IPV6:
      return "bad IPv6 address in host";
    case CURLUE_BAD_HOSTNAME:
      return "bad character in host";
    case CURLUE_BAD_SCHEME:
    case CURLUE_NO_SCHEME:
      return "no scheme";
    case CURLUE_MALFORMED_INPUT:
      return "malformed URL";
    case CURLUE_OUT_OF_MEMORY:
      return "out of memory";
    default:
      return "not a valid URL";
  }
}

}  // namespace

tl::expected<UrlParts, std::string> parse_url(std::string_view url) {
  // curl would guess "http://" for text without a scheme; here a URL must name its own.
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return tl::unexpected<std::string>("no scheme");
  // curl reads "http:///name" as the host "name"; an empty authority is no host here.
  const auto authority = url.substr(sep + 3);
  if (authority.empty() || authority.front() == '/' || authority.front() == '?' || authority.front() == '#')
    return tl::unexpected<std::string>("no host");
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return tl::unexpected<std::string>("out of memory");
  const std::string text(url);
  // Schemes curl does not speak itself (ws, wss, socks5) are URLs all the same.
  const CURLUcode set = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS);
  if (set != CURLUE_OK) return tl::unexpected<std::string>(fault_text(set));
  UrlParts out;
  out.scheme = unicode::ascii_lower(part(u.get(), CURLUPART_SCHEME).value_or(""));
  std::string host = part(u.get(), CURLUPART_HOST).value_or("");
  // The brackets have to go before the zone id is appended, so that the result reads
  // "fe80::1%eth0".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // A zone id stays with the address it belongs to.
  if (auto zone = part(u.get(), CURLUPART_ZONEID)) host += "%" + *zone;
  if (host.empty()) return tl::unexpected<std::string>("no host");
  out.host = unicode::ascii_lower(std::move(host));
  if (auto port = part(u.get(), CURLUPART_PORT)) {
    // curl has checked it: decimal, 0 to 65535.
    const unsigned long value = std::stoul(*port);
    if (value == 0) return tl::unexpected<std::string>("port out of range or not a number");
    out.port = static_cast<std::uint16_t>(value);
  }
  if (out.port) {
    out.effective_port = *out.port;
  } else if (out.scheme == "https" || out.scheme == "wss") {
    out.effective_port = 443;
  } else if (out.scheme == "http" || out.scheme == "ws") {
    out.effective_port = 80;
  }
  out.has_credentials = part(u.get(), CURLUPART_USER).has_value() || part(u.get(), CURLUPART_PASSWORD).has_value();
  out.target = part(u.get(), CURLUPART_PATH).value_or("/");
  if (out.target.empty() || out.target.front() != '/') out.target.insert(0, "/");
  if (auto query = part(u.get(), CURLUPART_QUERY)) out.target += "?" + *query;
  return out;
}

std::string host_for_authority(std::string_view host) {
  // Expects a host without brackets, as parse_url returns it: "::1" becomes "[::1]", but "[::1]"
  // would get a second pair.
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]";
  return std::string(host);
}

}  // namespace tarvo::platform
