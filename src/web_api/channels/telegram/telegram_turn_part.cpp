#include "web_api/channels/telegram/telegram_turn_part.h"

#include <utility>

#include "common/async/task.h"
#include "connector/im/telegram/connector.h"
#include "web_api/api_core.h"
#include "web_api/channels/channel_slots.h"

namespace tarvo::web_api {

namespace im = connector::im;

namespace {

// A Telegram answer quotes the message it is for; a turn put back at start streams into the preview its lost
// run left; an answer the connector streamed (or gave up on, telling the chat) is not sent again.
class TelegramTurnPart final : public ImTurnPart {
 public:
  TelegramTurnPart(std::shared_ptr<im::shared::ImConnector> connector, std::string session_id)
      : telegram_(std::dynamic_pointer_cast<im::telegram::TelegramConnector>(connector)),
        session_id_(std::move(session_id)) {}

  async::Task<void> begin(runtime::pending::PendingChatRequest request) override {
    if (!telegram_) co_return;
    if (request.restored_turn)
      if (auto preview = telegram_preview_of(request.message_metadata))
        co_await telegram_->adopt_telegram_preview(session_id_, *preview);
    std::optional<std::int64_t> quoted;
    if (const nlohmann::json* id = noted_message_id(request.message_metadata, kTelegramReplyToKey);
        id && id->is_number_integer())
      quoted = id->get<std::int64_t>();
    co_await telegram_->set_turn_reply_target(session_id_, quoted);
  }

  async::Task<void> end() override {
    if (telegram_) co_await telegram_->set_turn_reply_target(session_id_, std::nullopt);
  }

  async::Task<bool> answer_in_chat(std::shared_ptr<WebApiState> state, bool connector_streamed) override {
    if (connector_streamed || !telegram_) co_return connector_streamed;
    const bool streamed = co_await telegram_answer_streamed(state, telegram_, session_id_);
    co_return streamed;
  }

 private:
  std::shared_ptr<im::telegram::TelegramConnector> telegram_;
  std::string session_id_;
};

// The Telegram turn runner's own turns.
async::Task<bool> telegram_holds_session(std::shared_ptr<WebApiState> state, std::string session_id) {
  auto telegram = channel_slots(*state).telegram_turn_sessions;
  if (!telegram) co_return false;
  auto guard = co_await telegram->lock.lock();
  co_return telegram->sessions.contains(session_id);
}

// The preview the lost turn left becomes the notice.
async::Task<ImInterruptedNotice> telegram_interrupted_notice(
    std::shared_ptr<WebApiState>, std::shared_ptr<im::shared::ImConnector> connector,
    runtime::events::ImReplyTarget target, runtime::events::PendingItem item, bool leftover_failed) {
  const std::optional<std::int64_t> preview =
      leftover_failed ? std::nullopt : telegram_preview_of(item.message_metadata);
  ImInterruptedNotice notice;
  notice.leftover = preview.has_value();
  if (auto telegram = std::dynamic_pointer_cast<im::telegram::TelegramConnector>(connector);
      telegram && preview) {
    co_await telegram->adopt_telegram_preview(target.session_id, *preview);
    notice.in_card = true;
  }
  co_return notice;
}

}  // namespace

async::Task<void> note_telegram_preview(std::weak_ptr<WebApiState> weak, std::string session_id,
                                        std::optional<std::int64_t> message_id) {
  nlohmann::json value = message_id ? nlohmann::json{{"messageId", *message_id}} : nlohmann::json(nullptr);
  co_await note_in_flight_im_metadata(std::move(weak), std::move(session_id),
                                      connector::im::telegram::kTelegramPreviewKey, std::move(value));
}

async::Task<bool> telegram_answer_streamed(
    std::shared_ptr<WebApiState> state, std::shared_ptr<connector::im::telegram::TelegramConnector> connector,
    std::string session_id) {
  // Locals, not co_awaits inside conditions (g++ 12 mishandles those temporaries).
  if (connector) {
    const bool streamed = co_await connector->telegram_reply_already_delivered(session_id);
    if (streamed) co_return true;
  }
  if (!state) co_return false;
  std::shared_ptr<im::shared::ImConnector> running =
      co_await running_connector(state, runtime::events::ImPlatform::Telegram);
  auto now = std::dynamic_pointer_cast<connector::im::telegram::TelegramConnector>(running);
  if (!now || now == connector) co_return false;
  const bool streamed = co_await now->telegram_reply_already_delivered(session_id);
  co_return streamed;
}

bool telegram_preview_finished(const std::optional<nlohmann::json>& metadata) {
  if (!metadata || !metadata->is_object()) return false;
  auto it = metadata->find(connector::im::telegram::kTelegramPreviewKey);
  return it != metadata->end() && it->is_null();
}

std::optional<std::int64_t> telegram_preview_of(const std::optional<nlohmann::json>& metadata) {
  const nlohmann::json* id = noted_message_id(metadata, connector::im::telegram::kTelegramPreviewKey);
  if (!id || !id->is_number_integer()) return std::nullopt;
  return id->get<std::int64_t>();
}

ImTurnHooks telegram_turn_hooks() {
  ImTurnHooks hooks;
  hooks.holds_session = telegram_holds_session;
  hooks.outcome_in_chat = telegram_preview_finished;
  hooks.interrupted_notice = telegram_interrupted_notice;
  hooks.make_turn_part = [](std::shared_ptr<im::shared::ImConnector> connector, std::string session_id) {
    std::unique_ptr<ImTurnPart> part =
        std::make_unique<TelegramTurnPart>(std::move(connector), std::move(session_id));
    return part;
  };
  return hooks;
}

}  // namespace tarvo::web_api
