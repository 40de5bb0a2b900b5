#pragma once
// WeCom's answers to every request of the bot's WebSocket (replies, stream pieces, notices), in one table:
// the acknowledgement's errcode, matched whole.
#include <cstdint>

#include "connector/im/shared/answer_classes.h"

namespace tarvo::connector::im::wecom {

const shared::AnswerTable& wecom_answer_table();

shared::AnswerClass wecom_ack_class(std::int32_t errcode);

}  // namespace tarvo::connector::im::wecom
