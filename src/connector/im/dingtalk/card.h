#pragma once
// DingTalk AI cards: card instances of one fixed template that the chat shows and whose text is streamed
// while the answer grows, then closed; the one-off feedback card; and the thinking reaction on the user's
// message while a turn runs. The operations keep no state: the reply manager (reply_manager.h)
// decides when each runs. Every request carries the app's token from the token cache.
#include <optional>
#include <string>
#include <string_view>

#include "common/async/task_fwd.h"
#include "common/result.h"
#include "connector/im/dingtalk/reply_manager.h"
#include "connector/im/dingtalk/token.h"
#include "net/http_message.h"

namespace tarvo::connector::im::dingtalk {

inline constexpr const char* kDingtalkCardTemplateId = "19npc7x7-8x80-9w54-e129-85g6t079660c.jpcrkg";
inline constexpr const char* kDingtalkThinkingText = "🤔思考中";

// A delivered card: its outTrackId, and whether its inputting update has had an answer.
struct DingtalkCardHandle {
  std::string out_track_id;
  bool inputing_set = false;
};

// What DingTalk answers (status 400, this "code") to a card delivered to, or updated in, a group the robot is
// not in (removed from it, or never added): the chat refuses the bot for good, nothing sent there arrives.
inline constexpr const char* kDingtalkRobotNotInChatCode = "chatbotNotInstall";
// The failure of a card operation that such an answer refused.
inline constexpr const char* kDingtalkChatRefusesText = "DingTalk refuses the chat: the robot is not in it";
bool dingtalk_chat_refuses(const Error& error);
// Whether the answer is that refusal.
bool dingtalk_robot_not_in_chat(const net::HttpResponse& answer);
// Whether a card operation's failure left DingTalk's answer unread (no answer came to a request that went):
// what it asked may have been taken. Any other failure is DingTalk's refusal, or nothing went.
bool dingtalk_card_unanswered(const Error& error);

// Creates the card instance and delivers it to the target; the failure when that failed (logged here). A
// failed create is reconciled through the delivery, which settles whether the card exists.
async::Task<Result<DingtalkCardHandle>> dingtalk_create_and_deliver_card(
    TokenOverrideSlot token_source, std::string app_key, std::string app_secret, std::string robot_code,
    DingtalkCardTarget target, std::string out_track_id);

// Pushes the whole text (switching the card to inputting on its first push).
async::Task<Status> dingtalk_stream_card_content(TokenOverrideSlot token_source, std::string app_key,
                                                 std::string app_secret, std::string text,
                                                 DingtalkCardHandle& handle, bool is_final);

// A last streamed update with the whole text, then the finished status; fails unless the platform took the
// finished status.
async::Task<Status> dingtalk_finish_ai_card(TokenOverrideSlot token_source, std::string app_key,
                                            std::string app_secret, std::string text,
                                            DingtalkCardHandle& handle);

// Markdown as the card's renderer wants it: code blocks untouched, table rows without backticks, every
// other line break a hard one.
std::string normalize_card_markdown(std::string_view text);

// A card that shows `text` and is closed at once, to the session's registered chat.
async::Task<bool> send_dingtalk_feedback_card(std::string text, std::shared_ptr<ReplyManager> manager,
                                              std::string session_id);

// Puts ("reply") or takes away ("recall") the thinking reaction on the user's message.
async::Task<Status> dingtalk_thinking_emotion(std::string robot_code, std::string action, std::string app_key,
                                              std::string app_secret, TokenOverrideSlot token_source,
                                              DingtalkThinkingMessage message);

// <unix ms>_<first 8 hex digits of a new UUID>: the streaming guid; "card_" + this is a feedback card's id.
std::string dingtalk_generated_id();

}  // namespace tarvo::connector::im::dingtalk
