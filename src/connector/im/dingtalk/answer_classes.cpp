#include "connector/im/dingtalk/answer_classes.h"

#include <chrono>
#include <string>

#include "connector/im/dingtalk/stream_client.h"

namespace tarvo::connector::im::dingtalk {
namespace {

using shared::AnswerClass;

// First match wins, so the taken code comes before the prefix that refuses every other errcode.
constexpr shared::AnswerRule kDingtalkAnswerRules[] = {
    {"errcode=0", AnswerClass::Taken, true},
    {"errcode=130101", AnswerClass::RetryLater, true},  // send too fast
    {"errcode=-1", AnswerClass::RetryLater, true},      // system busy
    // Any other errcode inside a 2xx is DingTalk's final word on the webhook (expired, the robot left).
    {"errcode=", AnswerClass::RefusedChannel},
    {"status=429", AnswerClass::RetryLater, true},
    {"status=5", AnswerClass::RetryLater},
    // The robot is not in the chat: nothing sent there arrives.
    {"code=chatbotnotinstall", AnswerClass::RefusedChannel, true},
};

}  // namespace

const shared::AnswerTable& dingtalk_answer_table() {
  static const shared::AnswerTable table{kDingtalkAnswerRules, kWebhookAttempts, std::chrono::seconds(1), std::chrono::seconds(16),
                                         AnswerClass::RefusedMessage};
  return table;
}

AnswerClass dingtalk_errcode_class(long long errcode) {
  return shared::classify_answer(dingtalk_answer_table(), "errcode=" + std::to_string(errcode));
}

AnswerClass dingtalk_status_class(int status) {
  if (status >= 200 && status <= 299) return AnswerClass::Taken;
  return shared::classify_answer(dingtalk_answer_table(), "status=" + std::to_string(status));
}

AnswerClass dingtalk_code_class(std::string_view code) {
  return shared::classify_answer(dingtalk_answer_table(), "code=" + std::string(code));
}

}  // namespace tarvo::connector::im::dingtalk
