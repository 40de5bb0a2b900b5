#include "connector/im/wecom/answer_classes.h"

#include <chrono>
#include <string>

namespace tarvo::connector::im::wecom {
namespace {

using shared::AnswerClass;

constexpr shared::AnswerRule kWecomAnswerRules[] = {
    {"0", AnswerClass::Taken, true},
};

}  // namespace

const shared::AnswerTable& wecom_answer_table() {
  // Any other errcode is the platform's refusal of this request (the bot may not answer in this chat): the
  // same request again meets the same answer.
  static const shared::AnswerTable table{kWecomAnswerRules, 1, std::chrono::milliseconds(0),
                                         std::chrono::milliseconds(0), AnswerClass::RefusedMessage};
  return table;
}

AnswerClass wecom_ack_class(std::int32_t errcode) {
  return shared::classify_answer(wecom_answer_table(), std::to_string(errcode));
}

}  // namespace tarvo::connector::im::wecom
