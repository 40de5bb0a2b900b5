#pragma once
// Telegram's part of the IM road (im_turns.h): its own turn runner holds a conversation, a turn's answer
// quotes its message and streams into a preview, which a restored turn or an interrupted item's notice takes
// over.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/async/task_fwd.h"
#include "connector/im/shared/delivery_ledger.h"
#include "web_api/channels/im_turns.h"

namespace tarvo::connector::im::telegram {
class TelegramConnector;
}  // namespace tarvo::connector::im::telegram

namespace tarvo::web_api {

// Where a Telegram item's metadata names the user's message its answer quotes ({"messageId": n}).
inline constexpr const char* kTelegramReplyToKey = "telegramReplyTo";

// Whether the item's turn's outcome is in the chat by its delivery records: the preview's finish, the
// answer's own text or the failure notice taken by Telegram. A stop after that leaves nothing to tell.
bool telegram_preview_finished(const std::optional<nlohmann::json>& metadata);
// Whether the Telegram channel streamed the session's answer to the chat: the one the turn started with, or
// the one running now when the channel started again meanwhile.
async::Task<bool> telegram_answer_streamed(
    std::shared_ptr<WebApiState> state, std::shared_ptr<connector::im::telegram::TelegramConnector> connector,
    std::string session_id);
// Waits (within kImStreamEndWait) until the reply the connector streams for the session has ended: the
// turn's item leaves the file only once the chat has it. False when it did not end in time.
async::Task<bool> telegram_stream_end(std::shared_ptr<WebApiState> state,
                                      std::shared_ptr<connector::im::telegram::TelegramConnector> connector,
                                      std::string session_id);
// Notes a delivery record of a running Telegram turn's reply (its preview, each edit, its finish) on the
// queue items the turn answers, on file before the stream goes on.
async::Task<void> note_telegram_delivery(std::weak_ptr<WebApiState> state, std::string session_id,
                                         connector::im::shared::DeliveryRecord record);
// The preview message a lost Telegram turn left for item `item_id`: the message_id Telegram returned for it,
// as the item's placeholder record keeps it; none when its answer never came,
// or when it was the preview of another message of the same batch.
std::optional<std::int64_t> telegram_preview_of(const std::optional<nlohmann::json>& metadata,
                                                const std::string& item_id);

// An earlier version's note of an item's preview ("telegramPreview": {"messageId": n}, null once finished) as
// the placeholder's delivery record, taken with that id (its finish's, taken, once finished).
void telegram_old_notes(const std::optional<nlohmann::json>& metadata, ImOldNotesUpgrade& upgrade);

// The road's hooks for Telegram.
ImTurnHooks telegram_turn_hooks();

}  // namespace tarvo::web_api
