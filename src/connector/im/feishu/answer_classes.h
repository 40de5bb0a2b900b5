#pragma once
// Feishu's answers to every send and card call, in one table: "status=N" of the HTTP answer and "code=N" of
// its body (code=none when it has none), matched whole.
#include <cstdint>
#include <optional>

#include "connector/im/shared/answer_classes.h"

namespace tarvo::connector::im::feishu {

const shared::AnswerTable& feishu_answer_table();

// The class of an answer's status and body code: Taken only for a 2xx with code 0.
shared::AnswerClass feishu_answer_class(int status, std::optional<std::int64_t> code);

}  // namespace tarvo::connector::im::feishu
