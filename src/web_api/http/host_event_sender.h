#pragma once
// The sending half of the host event broadcast (host_event_broadcast.h has the receivers and the making of
// one): what the application state and the routes hold to tell the browsers something.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

namespace tarvo::web_api {

namespace detail {
struct HostEventRing;
}

class HostEventReceiver;

// Where a running answer's event stands in the text its run has streamed (stream_texts.h): the step it
// belongs to and, for a delta, the bytes of that step's text it spans; set as it is sent.
struct StreamMark {
  std::uint64_t step = 0;
  std::uint64_t offset = 0;
  std::uint64_t end = 0;
  // A retry or the stored step: the text of `step` is over, the next delta starts a new step.
  bool ends_step = false;
};

struct HostEvent {
  std::string name;  // "turn:stage", "auth:expired", ...
  nlohmann::json payload;
  // The account whose conversation or run the event tells of ("" while nobody is signed in), set as it is
  // sent; none for an event every page may see.
  std::optional<std::string> owner{};
  std::optional<StreamMark> stream{};
};

struct HostEventSendError {
  HostEvent event;  // handed back
  std::string text() const { return "channel closed"; }
};

class HostEventSender {
 public:
  HostEventSender(const HostEventSender&);
  HostEventSender& operator=(const HostEventSender&);
  HostEventSender(HostEventSender&&) noexcept;
  HostEventSender& operator=(HostEventSender&&) noexcept;
  ~HostEventSender();

  // The number of receivers that will see the event, or the event back when there is none.
  tl::expected<std::size_t, HostEventSendError> send(HostEvent event) const;
  // send() for senders that drop an event nobody receives.
  void emit(std::string name, nlohmann::json payload) const;
  // Called on every event before it is published (by every copy of this sender), to mark whose it is.
  void set_stamp(std::function<void(HostEvent&)> stamp) const;
  // A receiver that sees the events sent from now on.
  HostEventReceiver subscribe() const;
  std::size_t receiver_count() const;

 private:
  friend std::pair<HostEventSender, HostEventReceiver> make_host_event_broadcast(std::size_t capacity);
  explicit HostEventSender(std::shared_ptr<detail::HostEventRing> ring);
  std::shared_ptr<detail::HostEventRing> ring_;
};

}  // namespace tarvo::web_api
