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

}  // namespace tarvo::connector::im::shared
