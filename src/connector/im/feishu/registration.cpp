#include "connector/im/feishu/registration.h"

#include "common/path_text.h"
#include "common/unicode.h"
#include "connector/im/dingtalk/registration.h"

namespace tarvo::connector::im::feishu {

std::string registration_verification_url(std::string_view user_code,
                                          std::optional<std::string_view> source) {
  std::string out =
      dingtalk::dingtalk_registration_page() + "?user_code=" + percent_encode_segment(user_code);
  if (source) {
    const auto trimmed = unicode::trim(*source);
    if (!trimmed.empty()) out += "&source=" + percent_encode_segment(trimmed);
  }
  return out;
}

}  // namespace tarvo::connector::im::feishu
