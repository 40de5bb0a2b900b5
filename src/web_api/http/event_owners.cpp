#include "web_api/http/event_owners.h"

#include "common/async/task.h"

namespace tarvo::web_api {

namespace {

// A long-running server sees many runs; ownership is kept for this many of each (the oldest are long over).
constexpr std::size_t kOwnershipBound = 100'000;

const std::string* string_member(const nlohmann::json& payload, const char* name) {
  auto it = payload.find(name);
  if (it == payload.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

}  // namespace

void EventOwners::set_account(AccountFn account) {
  std::lock_guard lock(mutex_);
  account_ = std::move(account);
}

std::optional<std::string> EventOwners::current() const {
  AccountFn account;
  {
    std::lock_guard lock(mutex_);
    account = account_;
  }
  if (!account) return std::nullopt;
  return account();
}

void EventOwners::set_signed_in(SignedInFn signed_in, GenerationFn generation) {
  std::lock_guard lock(mutex_);
  signed_in_ = std::move(signed_in);
  generation_ = std::move(generation);
}

async::Task<std::string> EventOwners::signed_in() const {
  SignedInFn signed_in;
  {
    std::lock_guard lock(mutex_);
    signed_in = signed_in_;
  }
  if (signed_in) co_return co_await signed_in();
  auto now = current();
  co_return now && !now->empty() ? *now : std::string(kSignedOutAccount);
}

std::optional<std::uint64_t> EventOwners::generation() const {
  GenerationFn generation;
  {
    std::lock_guard lock(mutex_);
    generation = generation_;
  }
  if (!generation) return std::nullopt;
  return generation();
}

bool EventOwners::reaches(const HostEvent& event, const std::string& account) {
  if (!event.owner) return true;
  if (account == kSignedOutAccount) return event.owner->empty();
  return *event.owner == account;
}

void EventOwners::remember(std::unordered_map<std::string, std::string>& map, std::deque<std::string>& order,
                           const std::string& id, const std::string& owner) {
  if (!map.emplace(id, owner).second) return;
  order.push_back(id);
  if (order.size() > kOwnershipBound) {
    map.erase(order.front());
    order.pop_front();
  }
}

void EventOwners::stamp(HostEvent& event) {
  if (!event.payload.is_object()) return;
  // The members a page reads a frame's conversation and run from.
  const std::string* conversation = string_member(event.payload, "sessionId");
  if (!conversation) conversation = string_member(event.payload, "conversationId");
  const std::string* run = string_member(event.payload, "runId");
  if (!conversation && !run) return;
  // A conversation or run already known keeps its account whatever the account reads as now: an event
  // left unmarked would reach every page.
  std::optional<std::string> owner;
  {
    std::lock_guard lock(mutex_);
    if (conversation)
      if (auto it = conversations_.find(*conversation); it != conversations_.end()) owner = it->second;
    if (!owner && run)
      if (auto it = runs_.find(*run); it != runs_.end()) owner = it->second;
  }
  if (owner) {
    std::lock_guard lock(mutex_);
    if (conversation) remember(conversations_, conversation_order_, *conversation, *owner);
    if (run) remember(runs_, run_order_, *run, *owner);
    event.owner = std::move(owner);
    return;
  }
  const auto now = current();
  if (!now) return;
  // Nobody signed in owns nothing: such an event reaches only pages signed out as well.
  if (now->empty()) {
    event.owner = std::string();
    return;
  }
  owner = *now;
  std::lock_guard lock(mutex_);
  if (conversation) remember(conversations_, conversation_order_, *conversation, *owner);
  if (run) remember(runs_, run_order_, *run, *owner);
  event.owner = std::move(owner);
}

bool EventOwners::reaches_current(const HostEvent& event) const {
  if (!event.owner) return true;
  const auto now = current();
  return now && *now == *event.owner;
}

}  // namespace tarvo::web_api
