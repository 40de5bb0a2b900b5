#pragma once
// Whose pages a host event may reach. The server serves one signed-in account at a time, but a run goes on
// after its account signs out and the page stays open for the next one: every event of a conversation or a
// run is marked, as it is sent, with the account it belongs to, and the event sockets forward it only while
// that account is the one signed in. A conversation (or run) belongs to the account signed in when its first
// event was sent; events without either go to every page.
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "common/async/task_fwd.h"
#include "web_api/http/host_event_sender.h"

namespace tarvo::web_api {

// What a page that shows nobody signed in names as its account.
inline constexpr const char* kSignedOutAccount = "none";

class EventOwners {
 public:
  // The account signed in now ("" for nobody); until one is given, nothing is marked.
  using AccountFn = std::function<std::string()>;
  void set_account(AccountFn account);

  // The account whose login is held now, as its folder name, or kSignedOutAccount; and a number that moves
  // whenever that may have changed (a sign-in, a sign-out, an expiry), read without waiting. Until they are
  // given, the account is the one whose folder is active, and there is no number (ask every time).
  using SignedInFn = std::function<async::Task<std::string>()>;
  using GenerationFn = std::function<std::uint64_t()>;
  void set_signed_in(SignedInFn signed_in, GenerationFn generation);
  async::Task<std::string> signed_in() const;
  std::optional<std::uint64_t> generation() const;

  // Marks `event` with the account its conversation or run belongs to.
  void stamp(HostEvent& event);
  // Whether a socket of the account signed in now may see `event`.
  bool reaches_current(const HostEvent& event) const;
  // Whether a socket opened for `account` (a folder name, or kSignedOutAccount) may see `event`.
  static bool reaches(const HostEvent& event, const std::string& account);

  // The account whose folder is active now ("" for nobody); none until set_account.
  std::optional<std::string> current() const;

 private:
  void remember(std::unordered_map<std::string, std::string>& map, std::deque<std::string>& order,
                const std::string& id, const std::string& owner);

  mutable std::mutex mutex_;
  AccountFn account_;
  SignedInFn signed_in_;
  GenerationFn generation_;
  std::unordered_map<std::string, std::string> conversations_, runs_;
  // Insertion order, so the oldest ownership goes first once the maps reach their bound.
  std::deque<std::string> conversation_order_, run_order_;
};

}  // namespace tarvo::web_api
