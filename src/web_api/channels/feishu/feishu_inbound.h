#pragma once
// The inbound side of a running Feishu channel: one consumer per start takes the long connection's
// messages one at a time, drops duplicates and replays from before the start, and hands each to the
// handling, which finds (or makes) the chat's conversation, records where replies and run events go,
// lists and announces the chat, downloads the message's resources, lets a pending question take the text
// and queues the turn.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/async/channel.h"
#include "common/async/task_fwd.h"
#include "common/cancel_token.h"
#include "connector/im/feishu/connector.h"
#include "connector/im/shared/im_connector.h"
#include "connector/im/shared/inbound_helpers.h"
#include "web_api/channels/im_turns.h"
#include "web_api/http/host_event_sender.h"

namespace tarvo::connector::im {
namespace shared {
struct SessionsState;
}
}  // namespace tarvo::connector::im

namespace tarvo::web_api {

struct WebApiState;

inline constexpr std::int64_t kFeishuReplayMarginMs = 60000;

struct FeishuInboundInputs {
  std::filesystem::path sessions_path;
  std::string app_id;  // the middle part of the channel's session keys
  std::shared_ptr<WebApiState> state;
  std::shared_ptr<connector::im::shared::ImInboundStream> stream;
  CancelToken cancel;
  std::shared_ptr<connector::im::feishu::FeishuConnector> connector;
  std::optional<async::Sender<HostEvent>> run_events;  // registered per conversation for the reply forwarding
  std::int64_t started_at_ms = 0;
};

// Whether a message created at `created_at_ms` belongs to this start: everything when the start time is
// unknown or the message has none; otherwise no more than 60 s before the start.
bool feishu_message_in_window(std::optional<std::int64_t> created_at_ms, std::int64_t started_at_ms);

// {"source":{"kind":"im","platform":"feishu","messageId":…,"createdAtMs":…}}
// Where a session's replies go, as its items keep it in their metadata under this key.
inline constexpr const char* kFeishuReplyTargetKey = "feishuReplyTarget";
nlohmann::json feishu_reply_target_json(const connector::im::feishu::FeishuSessionTarget& target);
std::optional<connector::im::feishu::FeishuSessionTarget> feishu_reply_target_of(
    const std::optional<nlohmann::json>& metadata);
// The streaming card a turn's answer grows in, as its items keep it in their metadata under this key:
// {"messageId":…,"cardId":…,"sequence": the highest update number its run may have used} ("forItem" as with
// kImLeftoverOwnerKey when the turn answers several); its end is on the finish's delivery record.
inline constexpr const char* kFeishuCardKey = "feishuCard";
nlohmann::json feishu_card_json(const connector::im::feishu::FeishuCardNote& card);
// The card noted on `item_id`'s metadata, when it is that item's own; none when missing or malformed.
std::optional<connector::im::feishu::FeishuCardNote> feishu_card_of(
    const std::optional<nlohmann::json>& metadata, const std::string& item_id);
// Whether the item's card was finished: its finish's record taken by the platform. Its outcome is in the chat.
bool feishu_card_finished(const std::optional<nlohmann::json>& metadata);
// An earlier version noted a card null once its end reached the chat: that becomes its finish's record, taken.
void feishu_old_notes(const std::optional<nlohmann::json>& metadata, ImOldNotesUpgrade& upgrade);
// Keeps each card a connector streams on the items of the turn it came into being in (kFeishuCardKey), and
// beside it the records of its updates and its finish (the ledger's edit and finish).
struct FeishuCardListeners {
  connector::im::feishu::FeishuCardListener card;
  connector::im::feishu::FeishuDeliveryListener delivery;
};
FeishuCardListeners feishu_card_listeners(std::weak_ptr<WebApiState> state);
// Feishu's part of the IM road: an interrupted item's notice (or the answer its turn had) goes to the chat
// its message came from, and finishes the card its turn left streaming when that is still open, carried over
// from the channel's connector before or taken over from the program's run before.
ImTurnHooks feishu_turn_hooks();

nlohmann::json feishu_inbound_metadata(const connector::im::shared::ImInboundMessage& message);

// Runs until the stream ends, the token is cancelled or the session router cannot be loaded.
async::Task<void> run_feishu_inbound_consumer(FeishuInboundInputs inputs);

// One message to its end; failures only in the log.
async::Task<void> handle_feishu_inbound(connector::im::shared::ImInboundMessage message,
                                        FeishuInboundInputs inputs,
                                        std::shared_ptr<connector::im::shared::SessionsState> router);

}  // namespace tarvo::web_api
