#include "connector/im/shared/inbound_receipt.h"

#include <mutex>
#include <optional>

#include "common/async/task.h"
#include "common/async/timeout.h"

namespace tarvo::connector::im {

struct InboundReceipt::State {
  std::mutex mutex;
  std::optional<async::OneshotSender<bool>> sender;  // guarded by mutex
};

InboundReceipt::InboundReceipt(async::OneshotSender<bool> sender) : state_(std::make_shared<State>()) {
  state_->sender.emplace(std::move(sender));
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

async::Task<bool> await_inbound_receipt(async::OneshotReceiver<bool> confirmed, std::chrono::seconds limit) {
  auto got = co_await async::with_timeout(confirmed.receive(), limit);
  co_return got && *got;
}

}  // namespace tarvo::connector::im
