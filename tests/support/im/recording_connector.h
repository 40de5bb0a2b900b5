#pragma once
// An ImConnector that records what it is asked to deliver, for the IM road's tests: every send is kept with
// its target, and a send can be made to fail. Thread-safe; waits have deadlines.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "common/async/channel.h"
#include "common/async/task.h"
#include "connector/im/shared/im_connector.h"

namespace tarvo::test {

class RecordingConnector final : public connector::im::ImConnector {
 public:
  using Sent = std::pair<runtime::ImReplyTarget, connector::im::OutboundMessage>;
  explicit RecordingConnector(runtime::ImPlatform platform = runtime::ImPlatform::Telegram)
      : platform_(platform) {}

  runtime::ImPlatform platform() const override { return platform_; }
  async::Task<connector::im::ConnectorResult<connector::im::ImInboundStream>> start(
      connector::im::ConnectorStartContext) override {
    auto [tx, stream] = connector::im::make_inbound_stream();
    co_return std::move(stream);
  }
  async::Task<connector::im::ConnectorResult<void>> send(runtime::ImReplyTarget target,
                                                         connector::im::OutboundMessage message) override {
    std::optional<connector::im::ConnectorError> failure;
    {
      std::lock_guard lock(mutex_);
      sent_.emplace_back(std::move(target), std::move(message));
      failure = failure_;
    }
    changed_.notify_all();
    if (failure) co_return tl::unexpected(*failure);
    co_return connector::im::ConnectorResult<void>{};
  }

  void fail_sends(connector::im::ConnectorError error) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(error);
  }
  std::vector<Sent> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  // Waits until at least `n` messages were sent; false when the limit passed first.
  bool wait_for_sends(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return sent_.size() >= n; });
  }

 private:
  runtime::ImPlatform platform_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Sent> sent_;
  std::optional<connector::im::ConnectorError> failure_;
};

}  // namespace tarvo::test
