#pragma once
// What the WeCom suites share: a runtime, the loopback AI-bot service, a manual clock and a client pointed
// at both, with the event channel a connector would read.
#include <chrono>
#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include "common/async/block_on.h"
#include "common/async/channel.h"
#include "common/async/manual_clock.h"
#include "common/async/runtime.h"
#include "common/async/select.h"
#include "common/async/spawn.h"
#include "common/async/task.h"
#include "connector/im/wecom/aibot_client.h"
#include "support/checked_runtime.h"
#include "support/im/wecom_aibot_fixture.h"
#include "support/wait.h"

namespace tarvo::connector::im::wecom_test {

using namespace tarvo::connector::im::wecom;

class WecomTest : public ::testing::Test {
 public:
  void SetUp() override {
    runtime_.start();
    client_ = std::make_shared<AibotClient>();
    client_->bot_id = "b1";
    client_->secret = "s1";
    client_->ws_url = service_.url();
    client_->clock = &clock_;
  }
  void TearDown() override {
    cancel_.cancel();
    for (auto& task : tasks_) (void)run(task.join());
    runtime_.stop();
  }

  template <class T>
  T run(async::Task<T> task) {
    return async::block_on(runtime_.executor(), std::move(task));
  }
  void spawn(async::Task<void> task) { tasks_.push_back(async::spawn(runtime_.executor(), std::move(task))); }

  // The next event, or none within the limit.
  std::optional<AibotEvent> next_event(std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    auto wait = [](async::Receiver<AibotEvent>& rx,
                   std::chrono::milliseconds limit) -> async::Task<std::optional<AibotEvent>> {
      auto r = co_await async::select_biased(rx.receive(), async::sleep_for(limit));
      if (r.index() == 1) co_return std::nullopt;
      co_return std::move(std::get<0>(r));
    };
    return run(wait(events_rx_, limit));
  }
  template <class E>
  std::optional<E> next_event_of(std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    for (;;) {
      auto event = next_event(limit);
      if (!event) return std::nullopt;
      if (auto* e = std::get_if<E>(&*event)) return *e;
    }
  }

  // Waits until something sleeps on the clock past now, then moves the clock to the earliest such deadline.
  void advance_to_next_sleep() {
    ASSERT_TRUE(test::wait_until([&] {
      auto next = clock_.next_deadline();
      return next && *next > clock_.now();
    }));
    auto d = *clock_.next_deadline() - clock_.now();
    clock_.advance(std::chrono::duration_cast<async::Duration>(d));
  }

  // The back-off the supervisor is waiting out, taken once it sleeps with no session running (a session's
  // heartbeat sleeps only while its queue is in the client's slot), then passed.
  async::Duration backoff() {
    EXPECT_TRUE(test::wait_until([&] {
      auto next = clock_.next_deadline();
      return !client_->outbound.has_value() && clock_.sleepers() == 1 && next && *next > clock_.now();
    }));
    auto d = *clock_.next_deadline() - clock_.now();
    clock_.advance(d);
    return d;
  }

  async::Runtime runtime_{test::checked_runtime_options()};
  test::WecomAibotFixture service_;
  async::ManualClock clock_;
  std::shared_ptr<AibotClient> client_;
  CancelToken cancel_;
  std::pair<async::Sender<AibotEvent>, async::Receiver<AibotEvent>> events_ =
      async::make_channel<AibotEvent>(64);
  async::Sender<AibotEvent>& events_tx_ = events_.first;
  async::Receiver<AibotEvent>& events_rx_ = events_.second;
  std::vector<async::TaskHandle> tasks_;
};

}  // namespace tarvo::connector::im::wecom_test
