#pragma once
// InboundReceipt: what a platform's transport waits for before it tells the platform a message arrived
// (DingTalk's ack, Telegram's offset, the ledger): the inbound road confirms once the message is in its
// conversation's durable queue, or once it was answered or refused without one. A receipt dropped without
// a confirmation counts as one, so a road that ends early never holds the transport.
//
//   auto [receipt, confirmed] = make_inbound_receipt();
//   message.receipt = receipt;
//   co_await inbound.send(std::move(message));
//   co_await await_inbound_receipt(std::move(confirmed), kInboundReceiptWait);
//   ack();
#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "common/async/oneshot.h"
#include "common/async/task_fwd.h"
#include "common/cancel_token.h"

namespace tarvo::connector::im::shared {

// How long a transport waits for the road before it acknowledges all the same (a road that wedges must
// not stop the channel).
inline constexpr std::chrono::seconds kInboundReceiptWait{60};

class InboundReceipt {
 public:
  InboundReceipt() = default;
  explicit InboundReceipt(async::OneshotSender<bool> sender);
  // Once; later calls do nothing. `durable`: the message is on file (false: handled without a turn).
  void confirm(bool durable = true) const;
  bool empty() const { return !state_; }
  // Transport side: the signal to fire (send true) once the message's record is on file. Taken once,
  // before the message goes to the road; a road's confirm_once_recorded then waits for it.
  std::optional<async::OneshotSender<bool>> take_recorded_signal() const;
  // A message's receipt is not part of its value.
  bool operator==(const InboundReceipt&) const { return true; }

 private:
  friend async::Task<void> confirm_once_recorded(InboundReceipt receipt, bool durable, std::chrono::seconds limit);
  struct State;
  std::shared_ptr<State> state_;
};

std::pair<InboundReceipt, async::OneshotReceiver<bool>> make_inbound_receipt();

// Road side, for a message handled without a queued turn: confirms, then waits (within `limit`) until the
// transport has the message on its record, when the transport took the recorded signal. A transport that
// drops the signal, or a receipt without one, ends the wait at once.
async::Task<void> confirm_once_recorded(InboundReceipt receipt, bool durable, std::chrono::seconds limit);

// Waits for the confirmation, a dropped receipt, the deadline or the transport's stop; whether the message
// was durably queued.
async::Task<bool> await_inbound_receipt(async::OneshotReceiver<bool> confirmed, std::chrono::seconds limit,
                                        CancelToken cancel = {});

}  // namespace tarvo::connector::im::shared
