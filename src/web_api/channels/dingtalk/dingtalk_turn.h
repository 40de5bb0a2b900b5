#pragma once
// DingTalk's part of the IM road (im_turns.h): a turn answers into an AI card, or through the session
// webhook its message came with; an interrupted item is told in a card of its own.
#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "runtime/pending/pending_chat_request.h"
#include "web_api/channels/im_turns.h"

namespace tarvo::web_api {

inline constexpr const char* kRestoredWithoutCardTargetText =
    "restored DingTalk turn has no deliverable AI Card target";
inline constexpr const char* kRestoredCardFailedText = "failed to create AI Card for restored DingTalk turn";

// Where a DingTalk turn's AI card goes, from the message metadata's "/dingtalkReplyTarget/conversationType".
struct DingtalkCardTarget {
  bool group = false;
  std::string id;  // the group's conversation key, or the private chat's sender id
  bool operator==(const DingtalkCardTarget&) const = default;
};
std::optional<DingtalkCardTarget> dingtalk_card_target(const runtime::pending::PendingChatRequest& request);

// A DingTalk item's session webhook and when it stops being valid (ms since the epoch), under
// "dingtalkReplyTarget" in its message metadata; DingTalk keeps a webhook valid for about 90 minutes.
inline constexpr const char* kDingtalkSessionWebhookKey = "sessionWebhook";
inline constexpr const char* kDingtalkSessionWebhookExpiresKey = "sessionWebhookExpiresAt";
inline constexpr std::chrono::minutes kDingtalkSessionWebhookValidity{90};
// The run whose AI card a DingTalk turn answers in, noted on its items under "dingtalkCard" before the card
// is made: a turn whose items a lost run held finishes the card that run left (also when it now runs in a
// batch under another item's run), any other turn uses its own.
inline constexpr const char* kDingtalkCardKey = "dingtalkCard";
std::string dingtalk_card_run_of(const runtime::pending::PendingChatRequest& request);
// The key (outTrackId) of the card a turn of these items went under, from their delivery record (kind card):
// a turn run again makes the same card again under it. None when no record names one.
std::optional<std::string> dingtalk_card_key_of(const runtime::pending::PendingChatRequest& request);
// Whether an item's delivery records say its outcome is in the chat: its card's end taken by DingTalk (the
// answer, or the failure it was closed with), or its answer's post through the session webhook taken.
bool dingtalk_outcome_on_record(const std::optional<nlohmann::json>& metadata);
// The session webhook the item keeps, while it is still valid at `now`.
std::optional<std::string> dingtalk_session_webhook_of(const std::optional<nlohmann::json>& metadata,
                                                       std::chrono::system_clock::time_point now);
// The same with the message it came with ("/source/messageId", empty when not noted) and its expiry.
struct DingtalkMessageWebhook {
  std::string message_id;
  std::string webhook;
  std::chrono::system_clock::time_point valid_until;
};
std::optional<DingtalkMessageWebhook> dingtalk_message_webhook_of(
    const std::optional<nlohmann::json>& metadata);

// The road's hooks for DingTalk.
ImTurnHooks dingtalk_turn_hooks();

}  // namespace tarvo::web_api
