#pragma once
// Whose pages a host event may reach. The server serves one signed-in account at a time, but a run goes on
// after its account signs out and the page stays open for the next one: every event of a conversation or a
// run is marked, as it is sent, with the account it belongs to, and the event sockets forward it only while
// that account is the one signed in. A conversation (or run) belongs to the account signed in when its first
// event was sent; events without either go to every page.
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "web_api/http/host_event_sender.h"

namespace tarvo::web_api {

class EventOwners {
 public:
  // The account signed in now ("" for nobody); until one is given, nothing is marked.
  using AccountFn = std::function<std::string()>;
  void set_account(AccountFn account);

  // Marks `event` with the account its conversation or run belongs to.
  void stamp(HostEvent& event);
  // Whether a socket of the account signed in now may see `event`.
  bool reaches_current(const HostEvent& event) const;

 private:
  std::optional<std::string> current() const;
  void remember(std::unordered_map<std::string, std::string>& map, std::deque<std::string>& order,
                const std::string& id, const std::string& owner);

  mutable std::mutex mutex_;
  AccountFn account_;
  std::unordered_map<std::string, std::string> conversations_, runs_;
  // Insertion order, so the oldest ownership goes first once the maps reach their bound.
  std::deque<std::string> conversation_order_, run_order_;
};

}  // namespace tarvo::web_api
