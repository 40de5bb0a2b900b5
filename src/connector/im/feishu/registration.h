#pragma once
// Registration links of the app-registration flows.
#include <optional>
#include <string>
#include <string_view>

namespace tarvo::connector::im::feishu {

// The DingTalk registration page with "?user_code=" and the code percent-encoded (unreserved bytes kept,
// others as upper-case %XX), then "&source=" and the trimmed source when it is not blank.
std::string registration_verification_url(std::string_view user_code, std::optional<std::string_view> source);

}  // namespace tarvo::connector::im::feishu
