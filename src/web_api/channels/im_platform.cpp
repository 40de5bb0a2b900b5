#include "web_api/channels/im_platform.h"

#include <string>

#include "common/unicode.h"

namespace tarvo::web_api {

std::optional<runtime::events::ImPlatform> parse_im_platform(std::string_view text) {
  std::string name(unicode::trim(text));
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  using P = runtime::events::ImPlatform;
  if (name == "dingtalk") return P::Dingtalk;
  if (name == "feishu") return P::Feishu;
  if (name == "wechat") return P::Wechat;
  if (name == "wecom") return P::Wecom;
  if (name == "telegram") return P::Telegram;
  if (name == "whatsapp") return P::Whatsapp;
  return std::nullopt;
}

}  // namespace tarvo::web_api
