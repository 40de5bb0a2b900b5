#pragma once
// How a DingTalk turn's reply reaches its AI card: text is appended to the turn's card at once, and one
// update task per turn pushes the accumulated text at most every 400 ms; the final text finishes the card.
// A card also ends when the turn fails (`fail_card`) or stops to ask the user (`finish_card_with_ask`,
// after which the turn's next text opens a card of the next sequence), and a turn without a card gets one
// on its first text (`run_bound_reply`). The update tasks are detached and hold their own handles; a finish
// is awaited, so that a turn's end knows the chat has it.
#include <chrono>
#include <memory>
#include <string>

#include "common/async/task_fwd.h"
#include "common/result.h"
#include "connector/im/dingtalk/card.h"
#include "connector/im/dingtalk/reply_manager.h"

namespace tarvo::connector::im::dingtalk {

inline constexpr std::chrono::milliseconds kCardUpdateInterval{400};
inline constexpr const char* kCardFailureText = "处理失败，请稍后重试";
inline constexpr const char* kDefaultAskText = "需要你补充信息后我才能继续。";

// Creates and delivers card `card_id` to the context's chat, its delivery record (kind card, key the card
// id) on file before it goes and completed from DingTalk's answer: taken with the card id, refused, or left
// open when no answer came. The failure when it failed (logged).
async::Task<Result<DingtalkCardHandle>> deliver_recorded_card(std::shared_ptr<ReplyManager> manager,
                                                             std::string session_id, DingtalkReplyContext context,
                                                             std::string card_id);

// Appends `text` to the session's card; `final` finishes it, returning once the platform has answered the
// finish.
async::Task<void> reply_stream_task(std::shared_ptr<ReplyManager> manager, std::string session_id,
                                    std::string text, bool final);
// Appends `text` to the session's card and finishes it, awaiting the platform: whether the card was finished
// (false without a card).
async::Task<bool> finish_reply_stream(std::shared_ptr<ReplyManager> manager, std::string session_id,
                                      std::string text);
// As reply_stream_task, giving the turn a card first when it has none. Fails (silently) when the session has
// no reply context, when no card could be made, and for `final` when the platform did not take the finishing
// update (the card still streams in the chat).
async::Task<Status> run_bound_reply(std::shared_ptr<ReplyManager> manager, std::string session_id,
                                    std::string run_id, std::string text, bool final);
// Closes the session's card as failed: false when the platform did not take that update (true when the
// session has no card left to close).
async::Task<bool> fail_card(std::shared_ptr<ReplyManager> manager, std::string session_id);

// A turn that stops to ask the user (a permission request or a question).
struct CardAsk {
  std::string session_id;
  std::string run_id;
  std::string prompt;
  std::string tool_call_id;
  std::string interaction_key;
};
// Puts the prompt into the turn's card and finishes it; the rest of the reply goes into a new card.
async::Task<void> finish_card_with_ask(std::shared_ptr<ReplyManager> manager, CardAsk ask);
// The reply forwarding's delivery of a permission request or question: logged, then as finish_card_with_ask.
async::Task<void> deliver_follow_up_ask_card(std::shared_ptr<ReplyManager> manager, CardAsk ask);

}  // namespace tarvo::connector::im::dingtalk
