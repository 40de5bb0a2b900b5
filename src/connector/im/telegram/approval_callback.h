#pragma once
// Inputs of the long poll that need an answer at once instead of an agent turn: presses on approval-card
// buttons and "/start" pairing messages.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "common/async/async_mutex.h"
#include "common/async/clock.h"
#include "common/async/rw_lock.h"
#include "common/async/task_fwd.h"
#include "common/result.h"
#include "connector/im/telegram/api.h"
#include "connector/im/telegram/pairing_store.h"
#include "connector/im/telegram/tg_types.h"

namespace tarvo::connector::im {
namespace shared { struct AskCoordinator; }
}

namespace tarvo::connector::im::telegram {

inline constexpr std::chrono::seconds kApprovalLifetime{1800};
inline constexpr std::size_t kApprovalCapacity = 4096;
inline constexpr std::chrono::seconds kApprovalSweepPeriod{300};

enum class ApprovalDecision { Allow, Always, Deny };

struct PendingApproval {
  std::optional<std::int64_t> message_id;
  std::string session_id;
  std::string run_id;
  std::string ask_id;
  std::string interaction_id;
  async::Clock::MonoTime expiry;
  std::int64_t chat_id = 0;
  std::int64_t user_id = 0;
};

// What resolving a press gave: nothing resolved, the answer taken, or a text to show the presser.
struct ApprovalResolution {
  enum class Kind { Expired, Submitted, Reply };
  Kind kind = Kind::Expired;
  std::string text;
};
using ApprovalResolver = std::function<async::Task<Result<ApprovalResolution>>(
    std::string session_id, std::string ask_id, ApprovalDecision decision)>;

struct ApprovalState {
  explicit ApprovalState(std::shared_ptr<TelegramApi> client, async::Clock& clock = async::system_clock())
      : api(std::move(client)), clock(&clock) {}
  std::shared_ptr<TelegramApi> api;
  async::Clock* clock;
  async::AsyncMutex registry_lock;
  std::unordered_map<std::string, PendingApproval> registry;  // guarded by registry_lock
  async::RwLock resolver_lock;
  ApprovalResolver resolver;  // guarded by resolver_lock; empty: none installed
};

// A fresh token: the first 16 hex digits of a UUIDv4.
std::string new_approval_token();
// Sends the card (plain text, no parse mode; blank → "需要你确认后才能继续。") with the three buttons and
// records it; at capacity the entry that expires first makes room.
async::Task<TelegramResult<std::string>> send_approval_card(std::shared_ptr<ApprovalState> state,
                                                            std::int64_t chat_id, std::int64_t user_id,
                                                            std::string text, PendingApproval entry);
// Drops every entry whose expiry has come; the connector runs it every 300 s.
async::Task<std::size_t> sweep_expired_approvals(std::shared_ptr<ApprovalState> state);

// Parses "tarvo:ask:<token>:<word>"; none for anything else.
std::optional<std::pair<std::string, ApprovalDecision>> parse_approval_callback_data(std::string_view data);

async::Task<void> handle_approval_callback(TgCallbackQuery query, std::shared_ptr<ApprovalState> state,
                                           std::shared_ptr<im::shared::AskCoordinator> ask);

async::Task<void> handle_pairing_start(TgUser sender, std::int64_t chat_id,
                                       std::optional<std::string> payload,
                                       std::filesystem::path channels_root, PairingStore pairings,
                                       std::shared_ptr<TelegramApi> reply_client);

}  // namespace tarvo::connector::im::telegram
