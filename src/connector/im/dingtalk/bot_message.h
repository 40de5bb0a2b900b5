#pragma once
// A DingTalk bot message (the `data` of a stream frame on the bot-message topic) turned into what the
// channel does with it: a message for the inbound handling (text, attachments, sender, chat), a fixed answer
// to post to the message's session webhook, or nothing. A pure function: no state, no file, no network.
//
// The inbound record's fields as DingTalk fills them: `account` is the robot code, `reply_key` the reply
// target (the chat id), `extra1` the source message id, `extra2` the received conversationId (also in a
// private chat), `extra3` the session webhook; `one_to_one` is false only for conversationType "2".
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "connector/im/shared/im_connector.h"

namespace tarvo::connector::im::dingtalk {

inline constexpr const char* kDocumentLinkAnswer =
    "暂不支持直接读取钉钉文档/钉盘文件，请打开文档后导出为 PDF/Word/Markdown，再把导出的文件发给我。";

namespace bot_outcome {
struct Forward {
  shared::ImInboundMessage message;
  bool operator==(const Forward&) const = default;
};
struct Reply {
  std::string session_webhook;
  std::string text;
  bool operator==(const Reply&) const = default;
};
struct Ignore {
  bool operator==(const Ignore&) const = default;
};
}  // namespace bot_outcome
using DingtalkBotMessageOutcome = std::variant<bot_outcome::Forward, bot_outcome::Reply, bot_outcome::Ignore>;

// Never fails: an invalid payload, or one that lacks what its type needs, is Ignore.
DingtalkBotMessageOutcome parse_dingtalk_bot_message(std::string_view default_robot_code,
                                                     std::string_view payload);

// A drive or document link: "yunpan", "/doc" or "previewDentry" anywhere, case-sensitive.
bool is_dingtalk_document_link(std::string_view url);

}  // namespace tarvo::connector::im::dingtalk
