#pragma once
// What the Feishu long-connection suites share: a runtime, the loopback open platform, a manual clock, and
// the connect loop pointed at them with the inbound and card-action queues a connector would read.
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "common/async/block_on.h"
#include "common/async/channel.h"
#include "common/async/manual_clock.h"
#include "common/async/runtime.h"
#include "common/async/select.h"
#include "common/async/spawn.h"
#include "common/async/task.h"
#include "connector/im/feishu/stream.h"
#include "support/checked_runtime.h"
#include "support/im/feishu_fixture.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace tarvo::connector::im::feishu_test {

using namespace tarvo::connector::im::feishu;
using namespace std::chrono_literals;

class FeishuStreamHarness : public ::testing::Test {
 public:
  void SetUp() override { runtime_.start(); }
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

  // Starts the connect loop; the queues' receiving ends stay with the test.
  void start_loop(std::string app_id = "cli_a", std::string app_secret = "sec") {
    auto dispatch = std::make_shared<FeishuDispatchInputs>(
        FeishuDispatchInputs{inbound_.first, card_actions_.first, std::make_shared<shared::InboundDedup>(),
                             &clock_, kFeishuCardAnswerWait, cancel_});
    auto inputs = std::make_shared<FeishuStreamInputs>();
    inputs->api_base = platform_.api_base();
    inputs->app_id = std::move(app_id);
    inputs->app_secret = std::move(app_secret);
    inputs->dispatch = std::move(dispatch);
    inputs->fragments = std::make_shared<FeishuFragmentCache>();
    inputs->reporter = [states = states_](shared::ChannelState state, std::optional<std::string> error) {
      std::lock_guard lock(states->mutex);
      states->seen.emplace_back(state, std::move(error));
    };
    inputs->cancel = cancel_;
    inputs->clock = &clock_;
    // The loop holds the only senders besides the ones kept here, which the test drops.
    inbound_.first = async::make_channel<shared::ImInboundMessage>(1).first;
    card_actions_.first = async::make_unbounded_channel<FeishuCardActionJob>().first;
    loop_ended_ = std::make_shared<std::atomic<bool>>(false);
    auto body = [](std::shared_ptr<FeishuStreamInputs> inputs,
                   std::shared_ptr<std::atomic<bool>> ended) -> async::Task<void> {
      co_await feishu_stream_connect_loop(std::move(inputs));
      *ended = true;
    };
    spawn(body(std::move(inputs), loop_ended_));
  }
  void connect() {
    start_loop();
    ASSERT_TRUE(platform_.wait_for_ws_connections(1));
  }

  template <class T>
  std::optional<T> next_of(async::Receiver<T>& rx, std::chrono::milliseconds limit = 15s) {
    auto wait = [](async::Receiver<T>& rx, std::chrono::milliseconds limit) -> async::Task<std::optional<T>> {
      auto r = co_await async::select_biased(rx.receive(), async::sleep_for(limit));
      if (r.index() == 1) co_return std::nullopt;
      co_return std::move(std::get<0>(r));
    };
    return run(wait(rx, limit));
  }
  // The next forwarded message, its receipt confirmed as the inbound road does once it is queued.
  std::optional<shared::ImInboundMessage> next_message(std::chrono::milliseconds limit = 15s) {
    auto message = held_message(limit);
    if (message) message->receipt.confirm();
    return message;
  }
  // The next forwarded message, its receipt still held: the platform is not told yet.
  std::optional<shared::ImInboundMessage> held_message(std::chrono::milliseconds limit = 15s) {
    return next_of(inbound_.second, limit);
  }
  std::optional<FeishuCardActionJob> next_card_action() { return next_of(card_actions_.second); }

  // Waits until something sleeps on the clock past now and moves the clock to it; gives the step.
  async::Duration advance_to_next_sleep() {
    EXPECT_TRUE(test::wait_until([&] {
      auto next = clock_.next_deadline();
      return next && *next > clock_.now();
    }));
    auto d = *clock_.next_deadline() - clock_.now();
    clock_.advance(std::chrono::duration_cast<async::Duration>(d));
    return d;
  }
  // The back-off the loop is waiting out once no session is open (its only sleeper), then passed.
  async::Duration backoff() {
    EXPECT_TRUE(test::wait_until(
        [&] { return last_state() == shared::ChannelState::Reconnecting && clock_.sleepers() == 1; }));
    return advance_to_next_sleep();
  }

  std::vector<std::pair<shared::ChannelState, std::optional<std::string>>> states() const {
    std::lock_guard lock(states_->mutex);
    return states_->seen;
  }
  std::optional<shared::ChannelState> last_state() const {
    std::lock_guard lock(states_->mutex);
    if (states_->seen.empty()) return std::nullopt;
    return states_->seen.back().first;
  }
  bool loop_ended() const { return loop_ended_ && *loop_ended_; }

  // The frames the fixture received from the client, decoded by protobuf's codec.
  std::vector<test::FeishuTestFrame> acks() const {
    std::vector<test::FeishuTestFrame> out;
    for (const auto& got : platform_.ws_received()) {
      EXPECT_TRUE(got.frame) << "the client sent bytes that are not a frame";
      if (got.frame) out.push_back(*got.frame);
    }
    return out;
  }

  struct States {
    mutable std::mutex mutex;
    std::vector<std::pair<shared::ChannelState, std::optional<std::string>>> seen;
  };

  async::Runtime runtime_{test::checked_runtime_options()};
  test::FeishuFixture platform_;
  async::ManualClock clock_;
  CancelToken cancel_;
  std::shared_ptr<States> states_ = std::make_shared<States>();
  std::pair<async::Sender<shared::ImInboundMessage>, async::Receiver<shared::ImInboundMessage>> inbound_ =
      async::make_channel<shared::ImInboundMessage>(256);
  std::pair<async::Sender<FeishuCardActionJob>, async::Receiver<FeishuCardActionJob>> card_actions_ =
      async::make_unbounded_channel<FeishuCardActionJob>();
  std::shared_ptr<std::atomic<bool>> loop_ended_;
  std::vector<async::TaskHandle> tasks_;
  testing::ProcessLog log_{"app_lib::connector::im::feishu"};
};

}  // namespace tarvo::connector::im::feishu_test
