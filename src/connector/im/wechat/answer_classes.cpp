#include "connector/im/wechat/answer_classes.h"

#include <string>

#include "connector/im/wechat/connector.h"
#include "connector/im/wechat/runtime.h"

namespace tarvo::connector::im::wechat {
namespace {

using shared::AnswerClass;

// A code another rule names wins over a taken one: ret 0 with errcode 45009 is a rate limit.
constexpr shared::AnswerRule kWechatAnswerRules[] = {
    {"0", AnswerClass::Taken, true},
    {"-14", AnswerClass::SignInAgain, true},  // the bot's session expired
    {"-1", AnswerClass::RetryLater, true},    // system busy
    {"45009", AnswerClass::RetryLater, true},  // sending too fast
    // The platform will not let the bot message this user: a notice would be refused the same way.
    {"status=403", AnswerClass::RefusedChannel, true},
    // Any other status: whether it took the message is unknown, so the caller keeps it for the next start.
    {"status=", AnswerClass::Unknown},
};
static_assert(kSessionExpiredCode == -14 && kWechatSystemBusy == -1 && kWechatRateLimited == 45009);

}  // namespace

const shared::AnswerTable& wechat_answer_table() {
  // Any other code of a 2xx is the platform's final refusal of the message.
  static const shared::AnswerTable table{kWechatAnswerRules, kWechatSendAttempts, kWechatSendBackoff,
                                         kWechatSendBackoff * 4, AnswerClass::RefusedChannel};
  return table;
}

AnswerClass wechat_codes_class(std::optional<std::int64_t> ret, std::optional<std::int64_t> errcode) {
  const std::string r = std::to_string(ret.value_or(0));
  const std::string e = std::to_string(errcode.value_or(0));
  return shared::classify_codes(wechat_answer_table(), {r, e});
}

AnswerClass wechat_status_class(int status) {
  if (status >= 200 && status <= 299) return AnswerClass::Taken;
  return shared::classify_answer(wechat_answer_table(), "status=" + std::to_string(status));
}

}  // namespace tarvo::connector::im::wechat
