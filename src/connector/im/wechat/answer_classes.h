#pragma once
// WeChat's answers to a sendmessage, in one table: the ret and errcode of a 2xx body, matched whole, and
// "status=N" of any other status.
#include <cstdint>
#include <optional>

#include "connector/im/shared/answer_classes.h"

namespace tarvo::connector::im::wechat {

const shared::AnswerTable& wechat_answer_table();

// The class of a 2xx body's ret and errcode (an absent one reads as 0), and of a status other than 2xx.
shared::AnswerClass wechat_codes_class(std::optional<std::int64_t> ret, std::optional<std::int64_t> errcode);
shared::AnswerClass wechat_status_class(int status);

}  // namespace tarvo::connector::im::wechat
