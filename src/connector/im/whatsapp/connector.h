#pragma once
// WhatsappConnector: the WhatsApp connector of the IM channel core and the home of one running channel's
// live objects (client, pairing state, inbound queue, reply tables, dedup set, the client's run task).
// Every field is a shared handle, so the channel's tasks and the client's event handler keep what they need
// on their own.
//
// Replies stream into one placeholder message per conversation: the first chunk puts ⏳ on the user's
// message and posts "_正在生成回复..._", later chunks edit it at most every 2 s and at most five times, and
// the final chunk (or a failure) puts the whole text in and reacts ✅ (or ❌). Decisions are taken under the
// reply table's lock; no lock is held while a message is on its way.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include "common/async/async_mutex.h"
#include "common/async/channel_fwd.h"
#include "common/async/clock.h"
#include "common/async/rw_lock.h"
#include "common/async/task_handle.h"
#include "connector/im/shared/channel_status.h"
#include "connector/im/shared/delivery_ledger.h"
#include "connector/im/shared/im_connector.h"
#include "connector/im/shared/inbound_helpers.h"
#include "connector/im/whatsapp/platform_id.h"
#include "connector/im/whatsapp/wa_client.h"

namespace tarvo::connector::im::whatsapp {

inline constexpr const char* kPlaceholderText = "_正在生成回复..._";
inline constexpr const char* kFailEditText = "_[生成失败]_";
inline constexpr const char* kFailMessageText = "❌ 处理失败，请重试";
inline constexpr const char* kNotRunningText = "whatsapp: bot not running, cannot send";
inline constexpr const char* kReactionPending = "⏳";
inline constexpr const char* kReactionDone = "✅";
inline constexpr const char* kReactionFailed = "❌";
inline constexpr std::size_t kInboundQueueCapacity = 64;
inline constexpr std::uint32_t kEditLimit = 6;  // an intermediate edit only below this count

namespace pairing {
struct Idle {};
struct Starting {
  std::chrono::steady_clock::time_point since;
};
struct Qr {
  std::string code;
  std::chrono::steady_clock::time_point expires_at;
};
struct Paired {
  std::string jid;
  std::string push_name;
};
}  // namespace pairing
using WhatsAppPairingState = std::variant<pairing::Idle, pairing::Starting, pairing::Qr, pairing::Paired>;

struct WhatsAppInboundRef {
  std::string chat_jid;
  std::string sender_jid;
  std::string message_id;
  bool is_group = false;
  bool operator==(const WhatsAppInboundRef&) const = default;
};

struct WhatsAppReplyState {
  std::string buffer;
  std::optional<std::string> msg_id;
  std::optional<async::Clock::MonoTime> last_edit_at;
  std::uint32_t edit_count = 0;
  bool finalized = false;
  bool reacted = false;
  // The placeholder an earlier connection sent (adopt_placeholder): the message it answers is not this
  // connection's last inbound one, which gets no reaction for it.
  bool adopted = false;
  // The chat refused the placeholder: the rest of the reply waits for its end.
  bool refused = false;
};

namespace reply_action {
struct Buffer {};
struct StartPlaceholder {
  std::string text;
};
struct EditPlaceholder {
  std::string msg_id;
  std::string text;
};
struct SendFinal {
  std::string text;
};
struct EditFinal {
  std::string msg_id;
  std::string text;
};
struct EditFailMessage {
  std::string msg_id;
};
struct DropAfterFinalized {};
struct Noop {};
}  // namespace reply_action
using WhatsAppReplyAction =
    std::variant<reply_action::Buffer, reply_action::StartPlaceholder, reply_action::EditPlaceholder,
                 reply_action::SendFinal, reply_action::EditFinal, reply_action::EditFailMessage,
                 reply_action::DropAfterFinalized, reply_action::Noop>;

WhatsAppReplyAction observe_chunk(WhatsAppReplyState& state, const std::string& text, bool final,
                                  async::Clock::MonoTime now);
WhatsAppReplyAction observe_fail(WhatsAppReplyState& state);

using WhatsAppStateReporter = std::function<void(shared::ChannelState, std::optional<std::string>)>;

template <class T>
struct Locked {
  async::AsyncMutex mutex;
  T value{};
};
template <class T>
struct RwLocked {
  async::RwLock lock;
  T value{};
};

// Told the delivery of each send of a streamed reply: the placeholder it streams into, each edit of it, its
// finish (the whole answer put into it), and the answer sent as a message of its own where no placeholder
// takes it. Open before it goes, then taken (with the id the service's answer returned, for the placeholder)
// or refused once the answer says so; a send whose answer was lost stays open. The channel keeps them with
// the turn's queue items, so that after a crash the message is finished in place by the placeholder's id, or
// told anew when nothing says the chat has its answer. Edits and finishes name only the id the service
// returned for the placeholder.
// The key under which an earlier version kept that placeholder on a turn's queue items ({"messageId": "<the
// service's id>"} once taken, beside the delivery record), read once at a start; every send is now kept
// under its kind's ledger key.
inline constexpr const char* kWhatsappPlaceholderKey = "whatsappPlaceholder";
using WhatsAppDeliveryListener =
    std::function<async::Task<void>(std::string session_id, shared::DeliveryRecord record)>;

class WhatsappConnector final : public shared::ImConnector {
 public:
  // `clock` drives the edit interval (a test passes a manual clock); it outlives the connector.
  WhatsappConnector(std::filesystem::path downloads_dir, WhatsAppStateReporter state_reporter,
                    async::Clock& clock = async::system_clock());

  runtime::events::ImPlatform platform() const override { return kWhatsappPlatform; }
  async::Task<shared::ConnectorResult<shared::ImInboundStream>> start(shared::ConnectorStartContext context) override;
  async::Task<shared::ConnectorResult<void>> send(runtime::events::ImReplyTarget target, shared::OutboundMessage message) override;
  async::Task<shared::ConnectorResult<void>> stop() override;
  // Ends the client's run task (its session and socket): nothing more is read from the service. What it
  // read already is still on its way to the event handler. Done again by stop.
  async::Task<void> end_client();
  // Ends the inbound stream once what is in it has been taken.
  async::Task<void> close_inbound();
  async::Task<shared::ConnectorResult<shared::RegistrationStart>> begin_registration() override;
  async::Task<shared::ConnectorResult<shared::RegistrationStatus>> poll_registration(std::string device_code) override;

  async::Task<std::optional<WhatsAppReplyState>> remove_reply_state(std::string session_id);
  async::Task<std::optional<WhatsAppInboundRef>> inbound_ref(std::string conversation_id);
  // Whether the WhatsApp session logged out (or another device took it over) since the start: nothing is
  // received, and nothing sent arrives, until the channel is paired and started again.
  async::Task<bool> signed_out();
  // Whether the session's last answer (or failure marker) found no logged-in session to go through (no
  // connection to the service, or a login not resumed yet; it never went out): it waits for the login to come
  // back. Asking forgets the answer.
  bool answer_waits_for_connection(const std::string& session_id);
  // The service's refusal of the whole channel (its "not-authorized"), once one came: every send after it
  // fails at once with it, so the service is asked once, not once a piece of every reply.
  std::optional<shared::ConnectorError> channel_refusal();
  // Set before the channel's tasks start; read by every streamed reply after that.
  void set_delivery_listener(WhatsAppDeliveryListener listener) { delivery_listener_ = std::move(listener); }
  // The placeholder a lost turn left becomes the conversation's reply message: the next final chunk edits
  // it into its text instead of posting a new message.
  async::Task<void> adopt_placeholder(std::string session_id, std::string message_id);
  // A new turn of the conversation begins: whatever an earlier reply left (its placeholder, a finish or
  // failure the service did not take, its end marked as told) is not this turn's, whose reply starts anew.
  async::Task<void> begin_reply(std::string session_id);

  const std::filesystem::path downloads_dir;
  const WhatsAppStateReporter state_reporter;
  const std::shared_ptr<Locked<std::optional<async::TaskHandle>>> client_task;
  const std::shared_ptr<Locked<WhatsAppPairingState>> pairing_state;
  const std::shared_ptr<Locked<std::optional<async::Sender<shared::ImInboundMessage>>>> inbound_sender;
  const std::shared_ptr<Locked<std::shared_ptr<WaClient>>> client;
  const std::shared_ptr<RwLocked<std::map<std::string, WhatsAppInboundRef>>> last_inbound;
  const std::shared_ptr<Locked<std::map<std::string, WhatsAppReplyState>>> reply_states;
  const std::shared_ptr<shared::InboundDedup> dedup;

 private:
  std::mutex unsent_mutex_;
  std::set<std::string> unsent_;  // sessions whose last answer found no connection; under unsent_mutex_
  std::optional<shared::ConnectorError> channel_refused_;  // under unsent_mutex_
  // A reply that ended failed, by session: a failed run's end comes to the chat three times (the failure
  // marker, its empty final piece, the turn's own marker after them) and is told once. Under unsent_mutex_.
  struct FailedReply {
    bool ended = false;  // its empty final piece has come
    // The placeholder whose failure edit went unanswered: the turn's marker makes the same edit again.
    std::optional<std::string> unanswered_edit;
  };
  std::map<std::string, FailedReply> failed_replies_;
  // Sends on their way; the client's end waits for their answers (kSendsSettleChecks polls at most).
  std::atomic<int> sends_in_flight_{0};
  static constexpr int kSendsSettleChecks = 250;
  static constexpr std::chrono::milliseconds kSendsSettlePoll{20};
  // A notice the client could not send for want of a logged-in session is sent again once the client has
  // logged in again (kLoginPoll apart, kLoginWaits times at most); `sent` is its first try's answer.
  static constexpr int kLoginWaits = 240;
  static constexpr std::chrono::milliseconds kLoginPoll{500};
  async::Task<shared::ConnectorResult<void>> notice_after_login(runtime::events::ImReplyTarget target,
                                                                shared::OutboundMessage notice,
                                                                shared::ConnectorResult<void> sent);
  async::Task<shared::ConnectorResult<void>> send_with(std::shared_ptr<WaClient> client,
                                                       runtime::events::ImReplyTarget target,
                                                       shared::OutboundMessage message);
  async::Task<shared::ConnectorResult<void>> send_chunk(std::shared_ptr<WaClient> client, runtime::events::ImReplyTarget target,
                                                std::string text, bool final);
  async::Task<shared::ConnectorResult<void>> send_fail(std::shared_ptr<WaClient> client, runtime::events::ImReplyTarget target);
  // Best-effort reaction on the conversation's last inbound message; the log line names the step.
  // Whether the session's reply goes into a placeholder adopted from an earlier connection.
  async::Task<bool> reply_adopted(std::string session_id);
  async::Task<void> react(std::shared_ptr<WaClient> client, std::string session_id, std::string emoji,
                          std::string failure_log);

  // A send of a streamed reply under its record: told open before it goes, then as the answer completed it
  // (an answer that leaves the outcome unknown keeps it open). The id the service returned, for a send.
  async::Task<shared::ConnectorResult<std::string>> send_on_record(std::shared_ptr<WaClient> client,
                                                                   std::string session_id, std::string chat,
                                                                   shared::DeliveryRecord record);
  async::Task<shared::ConnectorResult<void>> edit_on_record(std::shared_ptr<WaClient> client,
                                                            std::string session_id, std::string chat,
                                                            shared::DeliveryRecord record, std::string text);
  async::Task<void> tell_delivery(std::string session_id, shared::DeliveryRecord record);

  async::Clock& clock_;
  WhatsAppDeliveryListener delivery_listener_;
};

}  // namespace tarvo::connector::im::whatsapp
