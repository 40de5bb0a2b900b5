#include "connector/im/shared/inbound_receipt.h"

#include <mutex>
#include <optional>

#include "common/async/task.h"
#include "common/async/timeout.h"
#include "common/async/cancelled.h"
#include "common/async/select.h"

namespace tarvo::connector::im::shared {

struct InboundReceipt::State {
  std::mutex mutex;
  std::optional<async::OneshotSender<bool>> sender;  // guarded by mutex
  // The transport's "on its record" signal: made with the receipt, the sender taken by the transport.
  std::optional<async::OneshotSender<bool>> recorded_tx;    // guarded by mutex
  std::optional<async::OneshotReceiver<bool>> recorded_rx;  // guarded by mutex
  bool recorded_taken = false;                              // guarded by mutex
};

InboundReceipt::InboundReceipt(async::OneshotSender<bool> sender) : state_(std::make_shared<State>()) {
  state_->sender.emplace(std::move(sender));
  auto [tx, rx] = async::make_oneshot<bool>();
  state_->recorded_tx.emplace(std::move(tx));
  state_->recorded_rx.emplace(std::move(rx));
}

std::optional<async::OneshotSender<bool>> InboundReceipt::take_recorded_signal() const {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mutex);
  if (state_->recorded_taken || !state_->recorded_tx) return std::nullopt;
  state_->recorded_taken = true;
  std::optional<async::OneshotSender<bool>> out = std::move(state_->recorded_tx);
  state_->recorded_tx.reset();
  return out;
}

void InboundReceipt::confirm(bool durable) const {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  if (!state_->sender) return;
  (void)state_->sender->send(durable);
  state_->sender.reset();
}

std::pair<InboundReceipt, async::OneshotReceiver<bool>> make_inbound_receipt() {
  auto [tx, rx] = async::make_oneshot<bool>();
  return {InboundReceipt(std::move(tx)), std::move(rx)};
}

async::Task<bool> await_inbound_receipt(async::OneshotReceiver<bool> confirmed, std::chrono::seconds limit,
                                        CancelToken cancel) {
  auto either = [](async::OneshotReceiver<bool> rx, CancelToken stop) -> async::Task<Result<bool>> {
    auto woke = co_await async::select_biased(rx.receive(), async::cancelled(stop));
    if (woke.index() == 1) co_return fail(Error("stopped"));
    co_return std::get<0>(std::move(woke));
  };
  auto got = co_await async::with_timeout(either(std::move(confirmed), std::move(cancel)), limit);
  co_return got && *got;
}

async::Task<void> confirm_once_recorded(InboundReceipt receipt, bool durable, std::chrono::seconds limit) {
  receipt.confirm(durable);
  if (!receipt.state_) co_return;
  std::optional<async::OneshotReceiver<bool>> recorded;
  {
    std::lock_guard lock(receipt.state_->mutex);
    if (!receipt.state_->recorded_taken) co_return;
    recorded = std::move(receipt.state_->recorded_rx);
    receipt.state_->recorded_rx.reset();
  }
  if (!recorded) co_return;
  // A dropped signal (the transport ended) or the deadline: the road goes on all the same.
  (void)co_await async::with_timeout(recorded->receive(), limit);
}

}  // namespace tarvo::connector::im::shared
