/*
 * Keeps one shared cancellation token per request id in a map, so a creation and a cancel meet at
 * the same entry whichever comes first. Only remove() takes an entry out; until then it counts
 * towards the limit. Poisoning stops register_creation(), cancel() and remove(), while contains()
 * and size() go on answering.
 */
#include "runtime/share/share_request_registry.h"

namespace tarvo::runtime::share {

namespace {
constexpr const char* kPoisoned = "分享取消状态不可用";
}

Result<CancelToken> ShareRequestRegistry::register_creation(const std::string& request_id) {
  std::lock_guard lock(mutex_);
  if (poisoned_) return fail(kPoisoned);
  if (auto it = tokens_.find(request_id); it != tokens_.end()) return it->second;
  // Tested after the lookup, so a known id still gets its token when the map is full: at 1024
  // entries, 1024 > 1023 turns away new ids only.
  if (tokens_.size() > kShareRequestLimit - 1) return fail("同时进行的分享请求过多");
  return tokens_.emplace(request_id, CancelToken()).first->second;
}

Status ShareRequestRegistry::cancel(const std::string& request_id) {
  CancelToken token;
  {
    std::lock_guard lock(mutex_);
    if (poisoned_) return fail(kPoisoned);
    if (auto it = tokens_.find(request_id); it != tokens_.end()) {
      token = it->second;
    } else {
      if (tokens_.size() > kShareRequestLimit - 1) return fail("分享取消请求过多");
      // Cancelled before anyone can see it, so a creation that comes later ends at once.
      token.cancel();
      tokens_.emplace(request_id, token);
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

}  // namespace tarvo::runtime::share
