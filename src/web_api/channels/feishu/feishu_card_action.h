#pragma once
// The card-action worker of a running Feishu channel: each click on a permission card or submit of a
// question form is decoded, checked against the user the card was meant for (a card without one is refused:
// nobody else in a group may approve a tool call), applied to the conversation's pending request, and
// answered with a toast and, on success, the result card that replaces the one clicked.
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "common/async/channel_fwd.h"
#include "common/async/task_fwd.h"
#include "connector/im/feishu/events.h"

namespace tarvo::web_api {

struct WebApiState;

inline constexpr const char* kFeishuDeniedText = "Permission request denied from Feishu CardKit card.";

namespace feishu_action {
struct Permission {
  std::string session_id;
  std::string tool_call_id;
  std::string decision;
  std::string expected_sender_open_id;
};
struct UserQuestion {
  std::string session_id;
  std::string interaction_id;
  std::string expected_sender_open_id;
  nlohmann::json form_value;
};
}  // namespace feishu_action
using FeishuCardAction = std::variant<feishu_action::Permission, feishu_action::UserQuestion>;

// The action a callback carries, or none when it cannot be decoded.
std::optional<FeishuCardAction> decode_feishu_card_action(const nlohmann::json& payload);
// {"toast":{"content":…,"type":…}} and, with a card, "card":{"data":card,"type":"raw"}.
nlohmann::json build_feishu_card_action_answer(const std::string& kind, const std::string& text,
                                               std::optional<nlohmann::json> card = std::nullopt);
// A form input as the answer text: trimmed; an array (or a text holding a JSON array) joined with "、".
std::optional<std::string> feishu_form_answer(const nlohmann::json& input);

// One job to its answer.
async::Task<nlohmann::json> answer_feishu_card_action(std::shared_ptr<WebApiState> state,
                                                      nlohmann::json payload, std::string message_id);
// Until the queue is closed and drained.
async::Task<void> handle_feishu_card_action(async::Receiver<connector::im::feishu::FeishuCardActionJob> jobs,
                                            std::weak_ptr<WebApiState> state);

}  // namespace tarvo::web_api
