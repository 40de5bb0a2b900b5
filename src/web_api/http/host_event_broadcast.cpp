/*
 * Fans each sent event out to the current receivers through one mutex-guarded ring that all sender
 * and receiver objects share. A send masks and stamps the event, stores it at the tail with the
 * number of receivers still to read it, and wakes those that wait. Each receiver holds its own
 * position and moves it through the ring's step, which yields an event, a lag count or the closed
 * state. A slot frees its event once the last counted receiver has read it or gone, so both counts
 * must stay exact through every copy, move and destruction.
 */
#include "web_api/http/host_event_broadcast.h"

#include <mutex>
#include <vector>

#include "common/async/task.h"
#include "common/async/waiter.h"
#include "logging/logging.h"
#include "runtime/chat/post_process.h"

namespace tarvo::web_api {

namespace detail {

struct HostEventRing {
  struct Slot {
    std::uint64_t pos = 0;
    std::shared_ptr<const HostEvent> event;
    std::size_t remaining = 0;  // receivers that still have to read it
  };

  // At least one slot, since positions are taken modulo the slot count.
  explicit HostEventRing(std::size_t capacity) : slots(capacity == 0 ? 1 : capacity) {}

  std::mutex mutex;
  std::vector<Slot> slots;
  std::uint64_t tail = 0;  // position of the next send
  std::size_t senders = 0;
  std::size_t receivers = 0;
  std::uint64_t next_receiver_id = 1;
  std::vector<std::pair<std::uint64_t, async::detail::WaiterPtr>> waiters;
  std::shared_ptr<const std::function<void(HostEvent&)>> stamp;  // guarded by mutex, run outside it

  // With 256 slots and tail 300 the oldest position is 44; until the ring has filled once it is 0.
  std::uint64_t oldest_held() const { return tail > slots.size() ? tail - slots.size() : 0; }

  // Wakes every waiting receiver; called with the mutex held, the wakes run after the unlock.
  std::vector<async::detail::WaiterPtr> take_waiters() {
    std::vector<async::detail::WaiterPtr> out;
    out.reserve(waiters.size());
    for (auto& [id, w] : waiters) out.push_back(std::move(w));
    waiters.clear();
    return out;
  }

  // Under the mutex: one step of a receive at `next`; nullopt when the receiver must wait.
  std::optional<HostEventRecv> step(std::uint64_t& next) {
    if (next < tail) {
      Slot& slot = slots[next % slots.size()];
      if (slot.pos == next && slot.event) {
        HostEventRecv out{HostEventRecv::Kind::event, slot.event, 0};
        if (slot.remaining > 0 && --slot.remaining == 0) slot.event.reset();
        ++next;
        return out;
      }
      const std::uint64_t oldest = oldest_held();
      // With 256 slots, tail 300 and next 10, the slot now holds position 266, so the report is 34
      // lost events and reading resumes at 44.
      if (next < oldest) {
        HostEventRecv out{HostEventRecv::Kind::lagged, nullptr, oldest - next};
        next = oldest;
        return out;
      }
      // Read by every receiver that counted and released: cannot happen for a live receiver.
      ++next;
      return step(next);
    }
    // Reached only when nothing is left to read, so events sent before the last sender went are
    // still delivered.
    if (senders == 0) return HostEventRecv{HostEventRecv::Kind::closed, nullptr, 0};
    return std::nullopt;
  }
};

}  // namespace detail

// ---- sender ----

HostEventSender::HostEventSender(std::shared_ptr<detail::HostEventRing> ring) : ring_(std::move(ring)) {
  std::lock_guard lock(ring_->mutex);
  ++ring_->senders;
}

// Goes through the counting constructor, so a copy adds a sender; the source must still hold its
// ring.
HostEventSender::HostEventSender(const HostEventSender& other) : HostEventSender(other.ring_) {}

HostEventSender& HostEventSender::operator=(const HostEventSender& other) {
  if (this != &other) *this = HostEventSender(other);
  return *this;
}

// The count stays as it is: the moved-from sender has no ring, and its destructor returns early.
HostEventSender::HostEventSender(HostEventSender&& other) noexcept : ring_(std::move(other.ring_)) {}

HostEventSender& HostEventSender::operator=(HostEventSender&& other) noexcept {
  if (this != &other) {
    // Takes the old ring, so that leaving this block runs the destructor on it and lowers that
    // ring's sender count.
    HostEventSender old(std::move(*this));
    ring_ = std::move(other.ring_);
  }
  return *this;
}

HostEventSender::~HostEventSender() {
  if (!ring_) return;
  std::vector<async::detail::WaiterPtr> wake;
  {
    std::lock_guard lock(ring_->mutex);
    // Waiting receivers would otherwise sleep on, since no send is left to wake them; once woken
    // they step again and find the ring closed.
    if (--ring_->senders == 0) wake = ring_->take_waiters();
  }
  for (auto& w : wake) w->wake();
}

void HostEventSender::set_stamp(std::function<void(HostEvent&)> stamp) const {
  // An empty function becomes null, which turns stamping off. Sharing the pointer lets a running
  // send keep its function alive while another call replaces it.
  auto shared = stamp ? std::make_shared<const std::function<void(HostEvent&)>>(std::move(stamp)) : nullptr;
  std::lock_guard lock(ring_->mutex);
  ring_->stamp = std::move(shared);
}

namespace {

void mask_error_texts(nlohmann::json& value) {
  if (value.is_string()) {
    value = runtime::chat::mask_error_text(value.get_ref<const std::string&>());
  } else if (value.is_structured()) {
    for (auto& item : value) mask_error_texts(item);
  }
}

// Every frame's error texts ("streaming:error"'s error and rawError, a stored failure's record), whoever
// sent it, masked as the stored message is: a frame is read by the page, kept in its storage and shown
// behind its details.
void mask_error_members(nlohmann::json& payload) {
  if (!payload.is_object()) return;
  for (const char* name : {"error", "rawError"})
    if (auto it = payload.find(name); it != payload.end()) mask_error_texts(*it);
}

}  // namespace

tl::expected<std::size_t, HostEventSendError> HostEventSender::send(HostEvent event) const {
  mask_error_members(event.payload);
  std::shared_ptr<const std::function<void(HostEvent&)>> stamp;
  {
    std::lock_guard lock(ring_->mutex);
    stamp = ring_->stamp;
  }
  // Runs without the mutex, so a stamp may call receiver_count(), for instance, without deadlock.
  // It runs even when nobody receives, so an event handed back is masked and stamped.
  if (stamp) (*stamp)(event);
  auto shared = std::make_shared<const HostEvent>(std::move(event));
  std::shared_ptr<const HostEvent> overwritten;  // released after the unlock
  std::vector<async::detail::WaiterPtr> wake;
  std::size_t count = 0;
  {
    std::lock_guard lock(ring_->mutex);
    if (ring_->receivers == 0) return tl::unexpected(HostEventSendError{*shared});
    auto& slot = ring_->slots[ring_->tail % ring_->slots.size()];
    overwritten = std::move(slot.event);
    slot.pos = ring_->tail;
    slot.event = std::move(shared);
    slot.remaining = ring_->receivers;
    ++ring_->tail;
    count = ring_->receivers;
    wake = ring_->take_waiters();
  }
  for (auto& w : wake) w->wake();
  return count;
}

void HostEventSender::emit(std::string name, nlohmann::json payload) const {
  (void)send(HostEvent{std::move(name), std::move(payload)});
}

HostEventReceiver HostEventSender::subscribe() const {
  // The count and the start position are taken under one lock, so the receiver is counted in
  // exactly the slots it will reach.
  std::lock_guard lock(ring_->mutex);
  ++ring_->receivers;
  return HostEventReceiver(ring_, ring_->next_receiver_id++, ring_->tail);
}

std::size_t HostEventSender::receiver_count() const {
  std::lock_guard lock(ring_->mutex);
  return ring_->receivers;
}

// ---- receiver ----

HostEventReceiver::HostEventReceiver(std::shared_ptr<detail::HostEventRing> ring, std::uint64_t id,
                                     std::uint64_t next)
    : ring_(std::move(ring)), id_(id), next_(next) {}

HostEventReceiver::HostEventReceiver(HostEventReceiver&& other) noexcept
    : ring_(std::move(other.ring_)), id_(other.id_), next_(other.next_) {}

HostEventReceiver& HostEventReceiver::operator=(HostEventReceiver&& other) noexcept {
  if (this != &other) {
    HostEventReceiver old(std::move(*this));
    ring_ = std::move(other.ring_);
    id_ = other.id_;
    next_ = other.next_;
  }
  return *this;
}

HostEventReceiver::~HostEventReceiver() {
  if (!ring_) return;
  std::vector<std::shared_ptr<const HostEvent>> released;  // destroyed after the unlock
  std::lock_guard lock(ring_->mutex);
  --ring_->receivers;
  // Gives up this receiver's share of what it has not read; otherwise remaining would not reach 0
  // and those events would stay until overwritten.
  for (std::uint64_t p = std::max(next_, ring_->oldest_held()); p < ring_->tail; ++p) {
    auto& slot = ring_->slots[p % ring_->slots.size()];
    if (slot.pos == p && slot.event && slot.remaining > 0 && --slot.remaining == 0)
      released.push_back(std::move(slot.event));
  }
  std::erase_if(ring_->waiters, [this](const auto& w) { return w.first == id_; });
}

std::optional<HostEventRecv> HostEventReceiver::try_recv() {
  std::lock_guard lock(ring_->mutex);
  return ring_->step(next_);
}

async::Task<HostEventRecv> HostEventReceiver::recv() {
  for (;;) {
    auto waiter = async::detail::make_waiter();
    {
      std::lock_guard lock(ring_->mutex);
      if (auto got = ring_->step(next_)) co_return std::move(*got);
      // Registered under the same lock as the failed step, so a send cannot slip in between and
      // leave this receiver asleep.
      ring_->waiters.emplace_back(id_, waiter);
    }
    // A true result means the wait was aborted, and next_ has not moved. A plain wake loops to
    // step again, because it carries no event itself.
    if (co_await waiter->wait()) {
      std::lock_guard lock(ring_->mutex);
      std::erase_if(ring_->waiters, [&](const auto& w) { return w.second == waiter; });
      async::throw_aborted();
    }
  }
}

std::pair<HostEventSender, HostEventReceiver> make_host_event_broadcast(std::size_t capacity) {
  auto ring = std::make_shared<detail::HostEventRing>(capacity);
  HostEventSender tx(ring);
  HostEventReceiver rx = tx.subscribe();
  return {std::move(tx), std::move(rx)};
}

// ---- the login-expired notice ----

std::function<async::Task<void>(std::string)> broadcast_auth_expired(HostEventSender sender) {
  // The function holds a sender of its own, so receivers do not see closed while it exists.
  return [sender = std::move(sender)](std::string message) -> async::Task<void> {
    nlohmann::json payload = nlohmann::json::object();
    payload["message"] = message;
    auto sent = sender.send(HostEvent{"auth:expired", std::move(payload)});
    if (sent) {
      TLOG_INFO("app_lib::web_api", "[web-api] auth:expired broadcast sent to {} subscriber(s): {}", *sent, message);
    } else {
      TLOG_WARN("app_lib::web_api", "[web-api] auth:expired broadcast send FAILED (0 subscribers or channel closed): {}",
                sent.error().text());
    }
    co_return;
  };
}

}  // namespace tarvo::web_api
