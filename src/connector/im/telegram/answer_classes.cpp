#include "connector/im/telegram/answer_classes.h"

#include <chrono>
#include <string>

namespace tarvo::connector::im::telegram {
namespace {

using shared::AnswerClass;

constexpr shared::AnswerRule kTelegramAnswerRules[] = {
    {"400", AnswerClass::RefusedMessage, true},  // this message is malformed or its target gone
    {"401", AnswerClass::SignInAgain, true},     // the bot token is no longer valid
    {"403", AnswerClass::RefusedChannel, true},  // the user blocked the bot, or it left the group
    {"429", AnswerClass::RetryLater, true},      // waited out by the answer's retry_after
};

}  // namespace

const shared::AnswerTable& telegram_answer_table() {
  // Any other code is no answer the Bot API defines: read as a broken exchange.
  static const shared::AnswerTable table{kTelegramAnswerRules, 5, std::chrono::milliseconds(500),
                                         std::chrono::milliseconds(8000), AnswerClass::Unknown};
  return table;
}

AnswerClass telegram_error_code_class(std::int64_t error_code) {
  // A 5xx is the server's own failure, which a repeat after a pause may get past.
  if (error_code >= 500 && error_code <= 599) return AnswerClass::RetryLater;
  return shared::classify_answer(telegram_answer_table(), std::to_string(error_code));
}

}  // namespace tarvo::connector::im::telegram
