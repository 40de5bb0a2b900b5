#pragma once
// The Telegram connector: one per running Telegram channel. Its start spawns the approval sweep, the
// client watchdog and the long poll; its send delivers texts (as Markdown rendered to HTML chunks) and
// streamed replies (a preview message edited in place, then the final delivery or the failure notice);
// its stop ends every typing indicator. It also keeps where each conversation's replies go.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include "common/async/async_mutex.h"
#include "common/async/channel_fwd.h"
#include "common/async/clock.h"
#include "common/async/rw_lock.h"
#include "common/async/task_handle.h"
#include "connector/im/shared/delivery_ledger.h"
#include "connector/im/shared/im_connector.h"
#include "connector/im/telegram/api.h"
#include "connector/im/telegram/approval_callback.h"
#include "connector/im/telegram/drafts.h"
#include "connector/im/telegram/long_poll.h"
#include "connector/im/telegram/pairing_store.h"
#include "connector/im/telegram/platform_id.h"
#include "connector/im/telegram/render.h"
#include "connector/im/telegram/sender.h"
#include "connector/im/telegram/typing.h"

namespace tarvo::connector::im {
namespace shared { struct AskCoordinator; }
}

namespace tarvo::connector::im::telegram {

inline constexpr std::size_t kTelegramInboundCapacity = 256;
inline constexpr const char* kTelegramChatIdMissing = "telegram chat_id missing";

// Every load-modify-save of the Telegram config.json holds this lock, so two writers never lose each
// other's change (two approvals at once, an approval beside a Forbidden removal).
async::AsyncMutex& telegram_config_lock();

// A decimal signed 64-bit number (an optional "+" or "-", digits only), as chat and user ids are written.
std::optional<std::int64_t> parse_telegram_i64(std::string_view text);

// Where a conversation's replies go.
struct TelegramChatRoute {
  std::optional<std::int64_t> reply_to_message_id;
  std::int64_t chat_id = 0;
  std::int64_t user_id = 0;
  bool operator==(const TelegramChatRoute&) const = default;
};

// Told, and awaited, of each send of a streamed reply as the delivery ledger keeps it: open just before it
// goes (the preview as a placeholder, each edit and the finish naming the preview's message_id, a final text
// or failure notice of its own), then taken (the preview with the message_id Telegram returned) or refused
// from Telegram's answer. A send whose answer never came stays open. So the turn's items on file say what
// the chat may show, and a restart finishes the preview in place by that id or tells the chat anew.
using TelegramDeliveryListener =
    std::function<async::Task<void>(std::string session_id, im::shared::DeliveryRecord record)>;

// Which files a session's reply may upload; none installed: none may.
using TelegramAttachmentPolicy = std::function<TelegramAttachmentCheck(const std::string& session_id)>;

struct TelegramConnectorParts {
  std::string bot_id;
  std::string bot_username;
  std::shared_ptr<TelegramApi> api;
  std::filesystem::path channels_root;
  ChannelStateReporter reporter;
  std::shared_ptr<ApprovalState> approvals;
  PairingStore pairings;
  async::Clock* clock = &async::system_clock();
  // The lock of config.json changes the rest of the program holds too (outlives the connector).
  async::AsyncMutex* config_lock = &telegram_config_lock();
  // The poll reports Connected as soon as getMe answers (TelegramLongPollInputs::connected_on_identity).
  bool connected_on_identity = false;
};

class TelegramConnector final : public im::shared::ImConnector {
 public:
  explicit TelegramConnector(TelegramConnectorParts parts);

  tarvo::runtime::events::ImPlatform platform() const override { return connector::im::telegram::kTelegramPlatform; }
  im::shared::ImConnectorCapabilities capabilities() const override {
    return {.streams_by_editing = true,
            .formats_markdown = true,
            .group_chats = true,
            .sign_in = im::shared::ImSignIn::BotToken};
  }
  // The interface's start: the Telegram inbound records, each as the shared inbound record.
  async::Task<im::shared::ConnectorResult<im::shared::ImInboundStream>> start(im::shared::ConnectorStartContext context) override;
  async::Task<im::shared::ConnectorResult<void>> send(tarvo::runtime::events::ImReplyTarget target, im::shared::OutboundMessage message) override;
  async::Task<im::shared::ConnectorResult<void>> stop() override;

  // The Telegram start itself: spawns the sweep, the watchdog and the long poll, which end on `cancel`;
  // the receiver ends once the long poll has stopped.
  async::Task<async::Receiver<TelegramInboundMessage>> start_telegram(
      CancelToken cancel, std::shared_ptr<im::shared::AskCoordinator> ask = nullptr);

  // After the start token was cancelled: returns once the long poll has saved its offset and ended.
  async::Task<void> wait_transport_ended();

  std::optional<std::int64_t> chat_id_of(const tarvo::runtime::events::ImReplyTarget& target);
  async::Task<std::optional<std::int64_t>> resolve_telegram_chat_id(tarvo::runtime::events::ImReplyTarget target);
  async::Task<std::optional<std::int64_t>> lookup_reply_to_message_id(std::int64_t chat_id);
  async::Task<im::shared::ConnectorError> handle_telegram_send_error(std::int64_t chat_id, TelegramSendError error);

  async::Task<void> set_chat_route(std::string conversation_id, TelegramChatRoute route);
  // The message the session's running turn answers: its answer (and a failure) quote that message, not the
  // chat's latest; none when the turn ends. Notices (Text) keep quoting the latest message.
  async::Task<void> set_turn_reply_target(std::string session_id, std::optional<std::int64_t> message_id);
  // The message a send to `target` quotes.
  async::Task<std::optional<std::int64_t>> reply_to_for(tarvo::runtime::events::ImReplyTarget target,
                                                        std::int64_t chat_id, bool answer);
  async::Task<std::optional<TelegramChatRoute>> chat_route(std::string conversation_id);
  // The session's preview is done with (its end, or the failure notice in its place, was sent or given up).
  async::Task<void> finish_telegram_draft(std::string session_id);
  async::Task<void> mark_draft_preview_disabled(std::string session_id);
  // A new turn starts with no text of an earlier one (a turn that failed or never finished its stream).
  async::Task<void> reset_telegram_draft(std::string session_id);
  // Drops the session's finished-reply mark: a queued turn starting now must not take an earlier reply's
  // (or a failure notice's) end for its own.
  async::Task<void> forget_telegram_finished(std::string session_id);
  // Whether this session's answer went (or goes) out as a streamed reply: an open draft, or one finished
  // at most 90 s ago (older entries are dropped on the way).
  async::Task<bool> telegram_reply_already_delivered(std::string session_id);
  // Whether nothing the session streamed waits for its end any more (the preview finished, or given up
  // with the chat told).
  async::Task<bool> telegram_stream_ended(std::string session_id);
  // Whether the session's stream ended without the chat having its end (nor the failure notice instead).
  async::Task<bool> telegram_finish_refused(std::string session_id);

  void set_delivery_listener(TelegramDeliveryListener listener);
  // The session's next streamed text goes into `message_id` (a preview a lost turn left) rather than a new
  // preview, and its final text replaces it.
  async::Task<void> adopt_telegram_preview(std::string session_id, std::int64_t message_id);

  void set_attachment_policy(TelegramAttachmentPolicy policy);
  TelegramAttachmentCheck attachment_check(const std::string& session_id) const;

  const std::string& bot_id() const { return bot_id_; }
  const std::string& bot_username() const { return bot_username_; }
  const std::shared_ptr<TelegramApi>& api() const { return api_; }
  const std::shared_ptr<TelegramTypingRegistry>& typing() const { return typing_; }
  const std::shared_ptr<ApprovalState>& approvals() const { return approvals_; }
  PairingStore& pairings() { return pairings_; }
  const std::filesystem::path& channels_root() const { return channels_root_; }
  async::Clock& clock() const { return *clock_; }

  // The streamed replies, for tests and the turn runner's question.
  async::AsyncMutex drafts_lock;
  std::unordered_map<std::string, TelegramDraftState> drafts;  // guarded by drafts_lock
  async::AsyncMutex finalized_lock;
  std::unordered_map<std::string, async::Clock::MonoTime> finalized;  // guarded by finalized_lock
  // Sessions whose final delivery and the failure notice after it were both refused: the chat has neither,
  // until the session's next turn begins.
  std::set<std::string> finish_refused;  // guarded by finalized_lock
  // Sessions whose turn's failure marker Telegram took: the run's failure and the turn's end both close the
  // reply with it, and the chat is told once, until the session's next turn begins.
  std::set<std::string> failure_told;  // guarded by finalized_lock

 private:
  async::Task<im::shared::ConnectorResult<void>> send_chunk(tarvo::runtime::events::ImReplyTarget target,
                                                    im::shared::outbound::AiCardChunk chunk);
  async::Task<im::shared::ConnectorResult<void>> send_failure(tarvo::runtime::events::ImReplyTarget target);
  // An answer that could not be delivered after its retries: its draft goes, the chat gets the short
  // failure notice where the platform still takes one, and the card says what happened. Whether the notice
  // reached the chat. It quotes `reply_to`, the message the lost answer was for. A `stale_preview` the answer
  // was to finish goes once the notice is in the chat, as the fallback's does: no fragment stands beside it.
  async::Task<bool> report_delivery_failure(std::string session_id, std::int64_t chat_id, std::string reason,
                                            std::optional<std::int64_t> reply_to,
                                            std::optional<std::int64_t> stale_preview = std::nullopt);

  std::string bot_id_;
  std::string bot_username_;
  std::shared_ptr<TelegramApi> api_;
  std::filesystem::path channels_root_;
  ChannelStateReporter reporter_;
  // A send failed and the card says so; the next delivered answer takes that back.
  std::atomic<bool> delivery_failing_{false};
  void report_delivery_failed(std::string reason);
  void report_delivery_recovered();
  std::shared_ptr<ApprovalState> approvals_;
  PairingStore pairings_;
  async::Clock* clock_;
  async::AsyncMutex* config_lock_;
  bool connected_on_identity_ = false;
  std::shared_ptr<TelegramTypingRegistry> typing_;
  std::shared_ptr<ReplyTargetMap> reply_targets_ = std::make_shared<ReplyTargetMap>();
  std::mutex poll_mutex_;
  std::optional<async::TaskHandle> poll_task_;  // guarded by poll_mutex_
  async::RwLock routes_lock_;
  std::map<std::string, TelegramChatRoute> routes_;  // guarded by routes_lock_
  std::map<std::string, std::int64_t> turn_replies_;  // session -> quoted message; guarded by routes_lock_
  mutable std::mutex policy_mutex_;
  TelegramAttachmentPolicy policy_;  // guarded by policy_mutex_
  TelegramDeliveryListener delivery_listener_;  // guarded by policy_mutex_
  // Tells the delivery listener, if any, and waits for it.
  async::Task<void> record_delivery(std::string session_id, im::shared::DeliveryRecord record);
};

// Removes every allow-list entry of the user, under `config_lock`; no file or no entry writes nothing.
async::Task<Status> remove_telegram_allowlist_user(std::filesystem::path channels_root, std::int64_t user_id,
                                                   async::AsyncMutex* config_lock);

}  // namespace tarvo::connector::im::telegram
