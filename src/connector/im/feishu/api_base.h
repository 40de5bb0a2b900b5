#pragma once
// The one base address of every Feishu open-platform call (token, messages, CardKit, resources and the
// long-connection endpoint): TARVO_FEISHU_API_BASE_URL when set, else the open platform's HTTPS origin.
#include <string>

namespace tarvo::connector::im::feishu {

inline constexpr const char* kFeishuDefaultApiBaseUrl = "https://open.feishu.cn";

// Without a trailing slash.
std::string feishu_api_base_url();

}  // namespace tarvo::connector::im::feishu
