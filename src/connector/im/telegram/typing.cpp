#include "connector/im/telegram/typing.h"

#include <vector>

#include <boost/asio/this_coro.hpp>

#include "common/async/cancelled.h"
#include "common/async/spawn.h"
#include "common/async/task.h"
#include "logging/logging.h"

namespace tarvo::connector::im::telegram {

namespace {
constexpr const char* kTarget = "app_lib::connector::im::telegram::typing";
}

async::Task<void> start_telegram_typing(std::shared_ptr<TelegramApi> api,
                                        std::shared_ptr<TelegramTypingRegistry> registry,
                                        std::string session_id, std::string run_id, std::int64_t chat_id) {
  CancelToken token;
  {
    auto guard = co_await registry->lock.lock();
    auto [it, inserted] = registry->entries.try_emplace({session_id, run_id}, token);
    if (!inserted) {
      it->second.cancel();
      it->second = token;
    }
  }
  auto first = co_await telegram_send_chat_action(api, chat_id, "typing");
  if (first)
    TLOG_INFO(kTarget, "[telegram-typing] initial sendChatAction sent session={} run={} chat_id={}",
              session_id, run_id, chat_id);
  else
    TLOG_WARN(kTarget,
              "[telegram-typing] initial sendChatAction failed session={} run={} chat_id={} error={}",
              session_id, run_id, chat_id, telegram_api_error_text(first.error()));
  auto executor = co_await boost::asio::this_coro::executor;
  auto guard = co_await registry->lock.lock();
  // Stopped while the first action went (the entry is gone or a newer start replaced it): no repeat task.
  // Checked and spawned under the lock, so a stop that already took the running loops never misses one.
  auto entry = registry->entries.find({session_id, run_id});
  if (entry == registry->entries.end() || !entry->second.same_as(token)) co_return;
  async::TaskHandle loop =
      async::spawn(executor, [session_id, run_id, token, api, registry, chat_id]() -> async::Task<void> {
        co_await telegram_typing_loop(session_id, run_id, token, api, registry, chat_id);
      });
  std::erase_if(registry->loops, [](const async::TaskHandle& h) { return h.is_finished(); });
  registry->loops.push_back(std::move(loop));
}

async::Task<void> telegram_typing_loop(std::string session_id, std::string run_id, CancelToken token,
                                       std::shared_ptr<TelegramApi> api,
                                       std::shared_ptr<TelegramTypingRegistry> registry,
                                       std::int64_t chat_id) {
  for (;;) {
    auto woke = co_await async::sleep_or_cancel(kTypingRepeatPause, token, *registry->clock);
    if (woke == async::WakeReason::Cancelled || token.is_cancelled()) break;
    auto sent = co_await telegram_send_chat_action(api, chat_id, "typing");
    if (!sent)
      TLOG_DEBUG(kTarget, "[telegram-typing] sendChatAction failed session={} run={} error={}", session_id,
                 run_id, telegram_api_error_text(sent.error()));
  }
  // Only this indicator's own entry: a newer one under the same key stays.
  auto guard = co_await registry->lock.lock();
  auto it = registry->entries.find({session_id, run_id});
  if (it != registry->entries.end() && it->second.same_as(token)) registry->entries.erase(it);
}

async::Task<void> stop_telegram_typing(std::shared_ptr<TelegramTypingRegistry> registry,
                                       std::string session_id, std::string run_id) {
  auto guard = co_await registry->lock.lock();
  auto it = registry->entries.find({session_id, run_id});
  if (it == registry->entries.end()) co_return;
  CancelToken token = it->second;
  registry->entries.erase(it);
  token.cancel();
}

async::Task<void> stop_session_telegram_typing(std::shared_ptr<TelegramTypingRegistry> registry,
                                               std::string session_id) {
  std::vector<CancelToken> taken;
  {
    auto guard = co_await registry->lock.lock();
    for (auto it = registry->entries.begin(); it != registry->entries.end();) {
      if (it->first.first == session_id) {
        taken.push_back(it->second);
        it = registry->entries.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& t : taken) t.cancel();
}

async::Task<void> stop_all_telegram_typing(std::shared_ptr<TelegramTypingRegistry> registry) {
  std::map<std::pair<std::string, std::string>, CancelToken> taken;
  std::vector<async::TaskHandle> loops;
  {
    auto guard = co_await registry->lock.lock();
    taken.swap(registry->entries);
    loops.swap(registry->loops);
  }
  for (auto& [key, t] : taken) t.cancel();
  // A loop whose turn stopped it earlier may still wait for its last chat action: it ends here too.
  for (auto& loop : loops) loop.abort();
  for (auto& loop : loops) (void)co_await loop.join();
}

}  // namespace tarvo::connector::im::telegram
