#pragma once
// Everything Telegram users send to the bot: getUpdates in a loop with a resumable offset, a ledger of
// handled updates so no message is handled twice across reconnects, refetches and restarts, the sorting
// of each update, and a watchdog that replaces a hung client.
#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/async/async_mutex.h"
#include "common/async/channel.h"
#include "common/async/clock.h"
#include "common/async/task_fwd.h"
#include "common/cancel_token.h"
#include "connector/im/shared/channel_status.h"
#include "connector/im/shared/inbound_receipt.h"
#include "connector/im/telegram/api.h"
#include "connector/im/telegram/approval_callback.h"
#include "connector/im/telegram/pairing_store.h"

namespace tarvo::connector::im {
namespace shared { struct AskCoordinator; }
}

namespace tarvo::connector::im::telegram {

inline constexpr std::size_t kHandledLedgerCapacity = 5000;
inline constexpr std::chrono::seconds kPollTimeout{25};
inline constexpr std::chrono::seconds kWatchdogPeriod{30};
inline constexpr std::int64_t kWatchdogStallMillis = 120000;

struct TelegramInboundAttachment {
  std::string file_id;
  std::string file_name;
  enum class Kind { Image, File } kind = Kind::File;
};

struct TelegramInboundMessage {
  std::string message_key;  // "tg-<account>-<update id>"
  std::optional<std::int64_t> timestamp_ms;
  std::string chat_id;
  std::string external_conversation_key;
  std::string sender_id;
  std::string sender_name;
  std::string body;
  std::string account_id;
  std::string message_id;
  std::string platform_message_id;
  std::vector<TelegramInboundAttachment> attachments;
  std::optional<std::string> username;
  // The poll moves its offset past the update once the inbound road confirms it.
  im::shared::InboundReceipt receipt;
};

struct ReplyTarget {
  std::int64_t chat_id = 0;
  std::optional<std::int64_t> last_inbound_message_id;
};
struct ReplyTargetMap {
  async::AsyncMutex lock;
  std::unordered_map<std::string, ReplyTarget> targets;  // guarded by lock
};

using ChannelStateReporter = std::function<void(im::shared::ChannelState, std::optional<std::string>)>;

enum class SkipReason { NotPrivateChat, SenderMissing, SenderIsBot, NoPayload };
const char* skip_reason_name(SkipReason reason);

// How one message is handled, the first rule that applies (the allow-list is asked later).
struct MessageRoute {
  enum class Kind { Skip, PairingStart, UnsupportedMedia, Ordinary } kind = Kind::Ordinary;
  SkipReason reason = SkipReason::NoPayload;
  std::optional<std::string> payload;  // PairingStart
  std::string hint;                    // UnsupportedMedia
};
MessageRoute route_telegram_message(const TgMessage& message);
TelegramInboundMessage build_inbound_message(const std::string& account_id, std::int64_t update_id,
                                             const TgMessage& message);

// ---- offset state file ----
std::filesystem::path long_poll_state_path(const std::filesystem::path& channels_root,
                                           const std::string& account_id);
// 0 for a missing, unreadable or invalid file, silently.
std::int64_t load_long_poll_offset(const std::filesystem::path& path);
// Compact {"lastOffset","savedAt"} through a temporary file and a rename; failures are logged.
void save_long_poll_state(const std::filesystem::path& path, std::int64_t offset,
                          std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The newest keys of handled updates and messages, persisted before an update's first side effect.
class HandledLedger {
 public:
  static HandledLedger load(std::filesystem::path path);
  bool contains(const std::string& key) const { return keys_.contains(key); }
  // Records the keys and writes the file (temporary, fsync, rename) before returning.
  Status record(const std::vector<std::string>& keys);

 private:
  std::filesystem::path path_;
  std::deque<std::string> order_;
  std::unordered_set<std::string> keys_;
};
std::filesystem::path handled_ledger_path(const std::filesystem::path& channels_root,
                                          const std::string& account_id);

struct TelegramLongPollInputs {
  std::string account_id;
  std::shared_ptr<TelegramApi> poll_client;
  PairingStore pairings;
  std::shared_ptr<TelegramApi> reply_client;
  std::shared_ptr<ReplyTargetMap> reply_targets;
  std::filesystem::path channels_root;
  std::optional<async::Sender<TelegramInboundMessage>> inbound;
  ChannelStateReporter report;
  // Ask getMe before the first poll and report Connected once it answers, rather than after the first
  // long poll (up to 25 s later) has come back.
  bool connected_on_identity = false;
  std::shared_ptr<ApprovalState> approvals;
  CancelToken cancel;
  std::shared_ptr<std::atomic<std::int64_t>> last_poll_ms;
  std::shared_ptr<std::atomic<bool>> reconnecting;
  std::shared_ptr<im::shared::AskCoordinator> ask;
  async::Clock* clock = &async::system_clock();
};

async::Task<void> telegram_long_poll_loop(TelegramLongPollInputs inputs);

async::Task<void> telegram_poll_watchdog(std::string account_id, std::shared_ptr<TelegramApi> poll_client,
                                         ChannelStateReporter report,
                                         std::shared_ptr<std::atomic<std::int64_t>> last_poll_ms,
                                         std::shared_ptr<std::atomic<bool>> reconnecting, CancelToken cancel,
                                         async::Clock* clock);

}  // namespace tarvo::connector::im::telegram
