/*
 * Judges failures by their message text alone, without a status field to consult. One function
 * decides whether a 401 concerns the session key, the other words a failure for the user.
 */
#include "auth/session_key_errors.h"
#include "common/not_signed_in.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "net/http_status.h"

namespace tarvo::auth {

namespace {
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  // Only A to Z change ('A', 65, becomes 97), so the bytes of Chinese text pass through intact.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return out;
}
}  // namespace

bool is_session_key_auth_error(const Error& error) {
  const std::string& text = error.message();
  const std::string lower = ascii_lower(text);
  const bool status_401 = net::status_from_error_text(text) == std::optional<std::uint16_t>(401) ||
                          lower.find("401 unauthorized") != std::string::npos ||
                          lower.find("(401)") != std::string::npos;
  if (!status_401) return false;
  // "401 Unauthorized" alone gives false, since "unauthorized" does not contain "authorization";
  // "(401) invalid session" gives true.
  constexpr std::array<std::string_view, 5> kWords = {"authentication_error", "auth_error", "session key",
                                                      "invalid session", "authorization"};
  return std::any_of(kWords.begin(), kWords.end(),
                     [&](std::string_view w) { return lower.find(w) != std::string::npos; });
}

std::string auth_error_message(const Error& error) {
  const std::string& text = error.message();
  if (text.find("登录已过期") != std::string::npos || text.find(kNotSignedInText) != std::string::npos)
    return text;
  return "登录状态异常：" + text;
}

}  // namespace tarvo::auth
