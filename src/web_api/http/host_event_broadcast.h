#pragma once
// The host event broadcast: the one fan-out point from everything that produces user-interface events to
// the browser event sockets. A bounded ring (256 events by default) with many senders and many receivers:
// a send never waits and fails ("channel closed") only when nobody receives; a receiver that falls more
// than the ring behind reports how many events it lost and resumes at the oldest one still held. Every
// receiver sees the events in send order.
//
//   auto [tx, first_rx] = make_host_event_broadcast(256);
//   auto rx = tx.subscribe();                      // sees only what is sent from now on
//   tx.send({"auth:expired", {{"message", m}}});   // number of receivers, or the event back
//   auto got = co_await rx.recv();                 // event, lagged(n) or closed
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/async/task_fwd.h"
#include "web_api/http/host_event_sender.h"

namespace tarvo::web_api {

struct HostEventRecv {
  enum class Kind { event, lagged, closed };
  Kind kind = Kind::closed;
  std::shared_ptr<const HostEvent> event;  // kind event: shared by every receiver, never changed
  std::uint64_t lagged = 0;                // kind lagged: events overwritten before this receiver read them
};

class HostEventReceiver {
 public:
  HostEventReceiver(HostEventReceiver&&) noexcept;
  HostEventReceiver& operator=(HostEventReceiver&&) noexcept;
  HostEventReceiver(const HostEventReceiver&) = delete;
  HostEventReceiver& operator=(const HostEventReceiver&) = delete;
  ~HostEventReceiver();

  // The next event, the report that this receiver fell behind (the next recv gives the oldest event still
  // held), or closed once every sender is gone and nothing is left. An aborted wait takes nothing.
  async::Task<HostEventRecv> recv();
  // recv() without waiting: nullopt when nothing is there yet.
  std::optional<HostEventRecv> try_recv();

 private:
  friend class HostEventSender;
  friend std::pair<HostEventSender, HostEventReceiver> make_host_event_broadcast(std::size_t capacity);
  HostEventReceiver(std::shared_ptr<detail::HostEventRing> ring, std::uint64_t id, std::uint64_t next);
  std::shared_ptr<detail::HostEventRing> ring_;
  std::uint64_t id_ = 0;
  std::uint64_t next_ = 0;
};

inline constexpr std::size_t kHostEventCapacity = 256;

std::pair<HostEventSender, HostEventReceiver> make_host_event_broadcast(std::size_t capacity = kHostEventCapacity);

// The login-expired notice, registered with the auth manager as its revoked handler: sends "auth:expired"
// {"message": text} on its own sender and logs how many subscribers got it, or the warn line when nobody
// did. Neither retried nor kept for later subscribers.
std::function<async::Task<void>(std::string message)> broadcast_auth_expired(HostEventSender sender);

}  // namespace tarvo::web_api
