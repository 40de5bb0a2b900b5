/*
 * Reads the environment on each call, treats an empty value as unset, and strips trailing slashes
 * so callers can append "/..." paths.
 */
#include "connector/im/feishu/api_base.h"

#include "platform/environment.h"

namespace tarvo::connector::im::feishu {

std::string feishu_api_base_url() {
  auto set = platform::env_var("TARVO_FEISHU_API_BASE_URL");
  std::string base = set && !set->empty() ? *set : std::string(kFeishuDefaultApiBaseUrl);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

}  // namespace tarvo::connector::im::feishu
