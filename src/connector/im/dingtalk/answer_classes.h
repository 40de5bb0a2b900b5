#pragma once
// DingTalk's answers to every send (session webhook posts, card creation, delivery and streaming), in one
// table. An answer is read as words: "errcode=N" of a webhook's 2xx, "status=N" of a non-2xx, "code=X" of an
// open API's refusal.
#include <string>
#include <string_view>

#include "connector/im/shared/answer_classes.h"

namespace tarvo::connector::im::dingtalk {

const shared::AnswerTable& dingtalk_answer_table();

// The class of a webhook 2xx's errcode, of an HTTP status other than 2xx, of an open API's code.
shared::AnswerClass dingtalk_errcode_class(long long errcode);
shared::AnswerClass dingtalk_status_class(int status);
shared::AnswerClass dingtalk_code_class(std::string_view code);

}  // namespace tarvo::connector::im::dingtalk
