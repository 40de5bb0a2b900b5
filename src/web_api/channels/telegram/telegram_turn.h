#pragma once
// The turn of one inbound Telegram message: one turn per session at once (a second message gets the busy
// notice), the chat shows "typing…" while it runs, and the answer goes back as Markdown unless the
// connector already streamed it. Also the read policy that decides which files a reply may upload.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/async/task_fwd.h"
#include "connector/im/telegram/connector.h"
#include "web_api/channels/im_turns.h"
#include "runtime/pending/chat_attachment_ref.h"

namespace tarvo::storage {
class AccountHandle;
}

namespace tarvo::web_api {

struct WebApiState;

inline constexpr const char* kTelegramBusyNotice = kImBusyNotice;

class TelegramReplyLanes;

struct TelegramTurnInputs {
  std::string session_id;
  std::string chat_id;
  std::string sender_label;
  std::string turn_text;
  std::vector<runtime::chat::ChatAttachmentRef> attachments;
  std::shared_ptr<WebApiState> state;
  std::shared_ptr<connector::im::telegram::TelegramConnector> connector;
  // The user's message the answer quotes (none: the chat's latest).
  std::optional<std::int64_t> reply_to_message_id = std::nullopt;
  // The channel's reply lanes: the turn drains its chat's before it judges what the chat has.
  std::shared_ptr<TelegramReplyLanes> reply_lanes = nullptr;
  // The account the message came for, taken as it arrived (none: the one signed in as the turn begins); the
  // turn's workspace, runtime and run are that account's to its end.
  std::shared_ptr<const storage::AccountHandle> account = nullptr;
};

// A task with no result: it reports through the chat and the log only. `pending_item_id`: the message's
// item in the conversation's durable queue, when it was queued there; the run takes it as its id (so its
// end settles the item) and the turn gives the queue's session back.
async::Task<void> run_telegram_turn(TelegramTurnInputs inputs,
                                    std::optional<std::string> pending_item_id = std::nullopt);

// The files a session's reply may upload: what the file tools may read there without asking (the
// session's workspace, in the mode a Telegram turn runs in). An unresolvable workspace allows nothing.
connector::im::telegram::TelegramAttachmentPolicy telegram_attachment_policy(std::weak_ptr<WebApiState> state);

}  // namespace tarvo::web_api
