// The typing indicator against the loopback Bot API: a stop that lands while the first chat action is still
// on its way leaves no repeat task behind, whichever stop it is; one that comes later ends the task it finds.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "common/async/spawn.h"
#include "common/async/task.h"
#include "connector/im/shared/im_test_support.h"
#include "connector/im/telegram/api.h"
#include "connector/im/telegram/typing.h"
#include "support/im/telegram_bot_fixture.h"

namespace tarvo::connector::im::telegram {
namespace {

using namespace std::chrono_literals;
using Registry = std::shared_ptr<TelegramTypingRegistry>;

class TelegramTyping : public im_test::RuntimeHomeTest {
 protected:
  std::shared_ptr<TelegramApi> api() {
    auto made = build_telegram_api_client(fixture_.token(), fixture_.base_url());
    EXPECT_TRUE(made) << made.error().full_text();
    return made ? *made : nullptr;
  }
  // The repeat tasks started and not yet collected by a stop, and the indicators still kept. A task
  // started after the stop collected the others would outlive it (at the server's stop: past its runtime).
  std::pair<std::size_t, std::size_t> left(const Registry& registry) {
    return run([](Registry r) -> async::Task<std::pair<std::size_t, std::size_t>> {
      auto guard = co_await r->lock.lock();
      co_return std::pair{r->loops.size(), r->entries.size()};
    }(registry));
  }
  test::TelegramBotFixture fixture_;
};

TEST_F(TelegramTyping, AStopDuringTheFirstChatActionLeavesNoRepeatTask) {
  struct Row {
    const char* name;
    std::function<async::Task<void>(Registry)> stop;
  };
  const Row rows[] = {
      {"the connector's stop", [](Registry r) { return stop_all_telegram_typing(std::move(r)); }},
      {"the turn's stop", [](Registry r) { return stop_telegram_typing(std::move(r), "s1", "run1"); }},
      {"the session's stop", [](Registry r) { return stop_session_telegram_typing(std::move(r), "s1"); }},
  };
  auto client = api();
  ASSERT_TRUE(client);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto registry = std::make_shared<TelegramTypingRegistry>();
    fixture_.hold_next("sendChatAction");
    async::TaskHandle started =
        async::spawn(runtime_.executor(), start_telegram_typing(client, registry, "s1", "run1", 7));
    ASSERT_TRUE(fixture_.wait_held(1, 30s)) << "the first chat action never reached the platform";
    run_void(row.stop(registry));
    fixture_.release();
    const Status ended = run(started.join());
    ASSERT_TRUE(ended) << ended.error().full_text();
    EXPECT_EQ(left(registry), (std::pair<std::size_t, std::size_t>{0, 0}));
  }
}

TEST_F(TelegramTyping, AStopAfterTheStartEndsTheRepeatTaskItFinds) {
  auto client = api();
  ASSERT_TRUE(client);
  auto registry = std::make_shared<TelegramTypingRegistry>();
  run_void(start_telegram_typing(client, registry, "s1", "run1", 7));
  EXPECT_EQ(left(registry), (std::pair<std::size_t, std::size_t>{1, 1}));
  run_void(stop_all_telegram_typing(registry));
  EXPECT_EQ(left(registry), (std::pair<std::size_t, std::size_t>{0, 0}));
  EXPECT_EQ(fixture_.requests("sendChatAction").size(), 1u);
}

}  // namespace
}  // namespace tarvo::connector::im::telegram
