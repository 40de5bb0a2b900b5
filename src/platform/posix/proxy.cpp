/*
 * Reads four proxy settings from the environment: the lower-case name wins, a variable that is
 * unset or empty falls back to the upper-case name, and failing both the setting is empty.
 */
#include <cstdlib>

#include "platform/proxy.h"

namespace tarvo::platform {

namespace {
std::string env_either(const char* lower, const char* upper) {
  if (const char* v = std::getenv(lower); v && *v) return v;
  if (const char* v = std::getenv(upper); v && *v) return v;
  return {};
}
}  // namespace

SystemProxySettings system_proxy_settings() {
  SystemProxySettings s;
  s.http_proxy = env_either("http_proxy", "HTTP_PROXY");
  s.https_proxy = env_either("https_proxy", "HTTPS_PROXY");
  s.all_proxy = env_either("all_proxy", "ALL_PROXY");
  s.no_proxy = env_either("no_proxy", "NO_PROXY");
  return s;
}

}  // namespace tarvo::platform
