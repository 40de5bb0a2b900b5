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
#include "web_api/channels/im_turns.h"

namespace tarvo::connector::im::telegram {
class TelegramConnector;
}  // namespace tarvo::connector::im::telegram

namespace tarvo::web_api {

// Where a Telegram item's metadata names the user's message its answer quotes ({"messageId": n}).
inline constexpr const char* kTelegramReplyToKey = "telegramReplyTo";

// Whether the item's preview was finished with its turn's outcome (noted as none once the final edit or
// send was accepted): a stop after that leaves nothing to tell.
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
// Notes the preview a running Telegram turn just sent (or, with none, that its reply is finished) on the
// queue items the turn answers, on file before the stream goes on.
async::Task<void> note_telegram_preview(std::weak_ptr<WebApiState> state, std::string session_id,
                                        std::optional<std::int64_t> message_id);
// The preview message a lost Telegram turn left for item `item_id`, as its queue item's metadata keeps it;
// none when it was the preview of another message of the same batch.
std::optional<std::int64_t> telegram_preview_of(const std::optional<nlohmann::json>& metadata,
                                                const std::string& item_id);

// The road's hooks for Telegram.
ImTurnHooks telegram_turn_hooks();

}  // namespace tarvo::web_api
