#pragma once
// An ImConnector that records what it is asked to deliver, for the IM road's tests: every send is kept with
// its target, and a send can be made to fail or to wait for the test. Thread-safe; waits have deadlines.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "common/async/channel.h"
#include "common/async/notify.h"
#include "common/async/task.h"
#include "connector/im/shared/im_connector.h"
#include "connector/im/telegram/platform_id.h"

namespace tarvo::test {

class RecordingConnector final : public connector::im::shared::ImConnector {
 public:
  using Sent = std::pair<runtime::events::ImReplyTarget, connector::im::shared::OutboundMessage>;
  explicit RecordingConnector(runtime::events::ImPlatform platform = connector::im::telegram::kTelegramPlatform)
      : platform_(platform) {}

  runtime::events::ImPlatform platform() const override { return platform_; }
  async::Task<connector::im::shared::ConnectorResult<connector::im::shared::ImInboundStream>> start(
      connector::im::shared::ConnectorStartContext) override {
    auto [tx, stream] = connector::im::shared::make_inbound_stream();
    co_return std::move(stream);
  }
  async::Task<connector::im::shared::ConnectorResult<void>> send(runtime::events::ImReplyTarget target,
                                                         connector::im::shared::OutboundMessage message) override {
    std::optional<connector::im::shared::ConnectorError> failure;
    std::shared_ptr<async::Notify> gate;
    {
      std::lock_guard lock(mutex_);
      sent_.emplace_back(std::move(target), std::move(message));
      failure = failure_;
      gate = std::exchange(hold_, nullptr);
    }
    changed_.notify_all();
    if (gate) co_await gate->notified();
    if (failure) co_return tl::unexpected(*failure);
    co_return connector::im::shared::ConnectorResult<void>{};
  }

  // The next send is recorded at once and completes only once the returned gate is notified.
  std::shared_ptr<async::Notify> hold_next_send() {
    std::lock_guard lock(mutex_);
    hold_ = std::make_shared<async::Notify>();
    return hold_;
  }
  void fail_sends(connector::im::shared::ConnectorError error) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(error);
  }
  std::vector<Sent> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  // Waits until at least `n` messages were sent; false when the limit passed first.
  bool wait_for_sends(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return sent_.size() >= n; });
  }

 private:
  runtime::events::ImPlatform platform_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Sent> sent_;
  std::optional<connector::im::shared::ConnectorError> failure_;
  std::shared_ptr<async::Notify> hold_;
};

}  // namespace tarvo::test
