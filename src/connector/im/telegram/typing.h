#pragma once
// The "typing…" status of a chat while its turn runs: one chat action at once, then one 4 s after each
// answer, until the indicator's token is cancelled. Indicators are kept by (session, typing run id), so a
// turn stops exactly its own, the connector can stop a session's or all of them, and a second start with
// the same key ends the first repeat task.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/async/async_mutex.h"
#include "common/async/clock.h"
#include "common/async/task_fwd.h"
#include "common/async/task_handle.h"
#include "common/cancel_token.h"
#include "connector/im/telegram/api.h"

namespace tarvo::connector::im::telegram {

inline constexpr std::chrono::seconds kTypingRepeatPause{4};

struct TelegramTypingRegistry {
  explicit TelegramTypingRegistry(async::Clock& clock = async::system_clock()) : clock(&clock) {}
  async::Clock* clock;
  async::AsyncMutex lock;
  std::map<std::pair<std::string, std::string>, CancelToken> entries;  // guarded by lock
  // The repeat tasks that may still run (ended ones are dropped as new ones start), so that a stop can end
  // them and wait: none outlives the connector's stop.
  std::vector<async::TaskHandle> loops;  // guarded by lock
};

// Returns once the first chat action has been answered (or failed) and the repeat task runs.
async::Task<void> start_telegram_typing(std::shared_ptr<TelegramApi> api,
                                        std::shared_ptr<TelegramTypingRegistry> registry,
                                        std::string session_id, std::string run_id, std::int64_t chat_id);
async::Task<void> telegram_typing_loop(std::string session_id, std::string run_id, CancelToken token,
                                       std::shared_ptr<TelegramApi> api,
                                       std::shared_ptr<TelegramTypingRegistry> registry,
                                       std::int64_t chat_id);
async::Task<void> stop_telegram_typing(std::shared_ptr<TelegramTypingRegistry> registry,
                                       std::string session_id, std::string run_id);
async::Task<void> stop_session_telegram_typing(std::shared_ptr<TelegramTypingRegistry> registry,
                                               std::string session_id);
// Also ends every repeat task still running (a chat action in flight is abandoned) and waits for them.
async::Task<void> stop_all_telegram_typing(std::shared_ptr<TelegramTypingRegistry> registry);

}  // namespace tarvo::connector::im::telegram
