#include "connector/im/feishu/answer_classes.h"

#include <chrono>
#include <string>

#include "connector/im/feishu/open_api.h"

namespace tarvo::connector::im::feishu {
namespace {

using shared::AnswerClass;

constexpr shared::AnswerRule kFeishuAnswerRules[] = {
    {"status=2", AnswerClass::Taken},  // any 2xx, taken only beside code 0
    {"code=0", AnswerClass::Taken, true},
    // The platform's final word on the chat: the bot is not in it, its bot ability is off, or the user is out
    // of the bot's reach. Sent again, anything would be refused the same way.
    {"code=230002", AnswerClass::RefusedChannel, true},
    {"code=230006", AnswerClass::RefusedChannel, true},
    {"code=230013", AnswerClass::RefusedChannel, true},
    {"code=99991661", AnswerClass::RefusedMessage, true},  // the request itself is malformed
    {"code=99991664", AnswerClass::RefusedMessage, true},
    {"code=99991663", AnswerClass::RetryLater, true},  // the tenant token expired: fetched again
    {"code=99991668", AnswerClass::SignInAgain, true},
    {"status=401", AnswerClass::SignInAgain, true},
};
static_assert(kFeishuBotNotInChatCode == 230002 && kFeishuBotAbilityOffCode == 230006 &&
              kFeishuUserOutOfReachCode == 230013);

}  // namespace

const shared::AnswerTable& feishu_answer_table() {
  // Anything else (a frequency limit inside a 2xx, a 5xx) is tried again.
  static const shared::AnswerTable table{kFeishuAnswerRules, 5, std::chrono::milliseconds(500),
                                         std::chrono::milliseconds(8000), AnswerClass::RetryLater};
  return table;
}

AnswerClass feishu_answer_class(int status, std::optional<std::int64_t> code) {
  const std::string status_word = "status=" + std::to_string(status);
  const std::string code_word = code ? "code=" + std::to_string(*code) : std::string("code=none");
  return shared::classify_codes(feishu_answer_table(), {status_word, code_word});
}

}  // namespace tarvo::connector::im::feishu
