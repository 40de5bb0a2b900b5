#pragma once
// The Bot API's answers to every call, in one table: the envelope's error_code, matched whole (any 5xx is the
// server's own failure, tried again).
#include <cstdint>

#include "connector/im/shared/answer_classes.h"

namespace tarvo::connector::im::telegram {

const shared::AnswerTable& telegram_answer_table();

shared::AnswerClass telegram_error_code_class(std::int64_t error_code);

}  // namespace tarvo::connector::im::telegram
