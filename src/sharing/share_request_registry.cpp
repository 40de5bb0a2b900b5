/*
 * Maps request ids to shared cancellation tokens, so a creation and a cancellation for the same id
 * meet on one token whichever comes first. Registering and cancelling first check the poison flag,
 * then purge, then look up, all under the mutex. An entry that is not cancelled stays until
 * `remove` takes it out.
 */
#include "sharing/share_request_registry.h"

namespace tarvo::sharing {

namespace {
constexpr const char* kPoisoned = "分享取消状态不可用";
}

void ShareRequestRegistry::purge_cancelled_share_requests() {
  const auto now = clock_();
  std::erase_if(tokens_, [&](const auto& item) {
    // The cast drops fractions: at 59.9 s the age counts as 59 and the entry stays.
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - item.second.created);
    return item.second.token.is_cancelled() && age >= kCancelledShareRequestLifetime;
  });
}

Result<CancelToken> ShareRequestRegistry::register_creation(const std::string& request_id) {
  std::lock_guard lock(mutex_);
  if (poisoned_) return fail(kPoisoned);
  purge_cancelled_share_requests();
  if (auto it = tokens_.find(request_id); it != tokens_.end()) return it->second.token;
  // Checked after the lookup, so with 1024 entries a known id still gets its token and a new one
  // is refused.
  if (tokens_.size() > kShareRequestLimit - 1) return fail("同时进行的分享请求过多");
  return tokens_.emplace(request_id, Entry{CancelToken(), clock_()}).first->second.token;
}

Status ShareRequestRegistry::cancel(const std::string& request_id) {
  CancelToken token;
  {
    std::lock_guard lock(mutex_);
    if (poisoned_) return fail(kPoisoned);
    purge_cancelled_share_requests();
    if (auto it = tokens_.find(request_id); it != tokens_.end()) {
      token = it->second.token;
    } else {
      if (tokens_.size() > kShareRequestLimit - 1) return fail("分享取消请求过多");
      // Cancelled before anyone can see it, so a creation that comes later ends at once.
      token.cancel();
      tokens_.emplace(request_id, Entry{token, clock_()});
      return {};
    }
  }
  // Outside the lock: the token's callbacks run on this thread.
  token.cancel();
  return {};
}

bool ShareRequestRegistry::remove(const std::string& request_id) {
  std::lock_guard lock(mutex_);
  if (poisoned_) return false;
  // Erasing an absent id does nothing and still reports true.
  tokens_.erase(request_id);
  return true;
}

bool ShareRequestRegistry::contains(const std::string& request_id) const {
  std::lock_guard lock(mutex_);
  return tokens_.count(request_id) > 0;
}

std::size_t ShareRequestRegistry::size() const {
  std::lock_guard lock(mutex_);
  return tokens_.size();
}

void ShareRequestRegistry::poison() {
  std::lock_guard lock(mutex_);
  poisoned_ = true;
}

}  // namespace tarvo::sharing
