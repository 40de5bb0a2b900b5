#pragma once
// The in-flight share creations of the process: request id -> the cancellation token everything working
// for that request shares. A cancellation may arrive before its creation; it then leaves a cancelled entry
// that the creation finds and consumes. At most 1024 entries; the one mutex is held for one map operation,
// never across a wait. A holder that failed half-way poisons the registry: every later call then fails
// with "分享取消状态不可用". Cancelled entries 60 s old or older are purged before every lookup, so
// cancellations of requests that never start cannot fill it.
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "common/cancel_token.h"
#include "common/result.h"

namespace tarvo::sharing {

inline constexpr std::size_t kShareRequestLimit = 1024;

inline constexpr std::chrono::seconds kCancelledShareRequestLifetime{60};

class ShareRequestRegistry {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  ShareRequestRegistry() : ShareRequestRegistry([] { return std::chrono::steady_clock::now(); }) {}
  explicit ShareRequestRegistry(Clock clock) : clock_(std::move(clock)) {}

  // The token of `request_id`: the present one (shared), else a fresh one; "同时进行的分享请求过多" when a
  // new entry would go past the limit.
  Result<CancelToken> register_creation(const std::string& request_id);
  // Cancels the token of `request_id`, leaving a cancelled entry when none was present; "分享取消请求过多"
  // when that entry would go past the limit.
  Status cancel(const std::string& request_id);
  // Removes the entry; false (nothing done) when the registry is poisoned.
  bool remove(const std::string& request_id);

  bool contains(const std::string& request_id) const;
  std::size_t size() const;
  // Makes every later call fail as a poisoned lock does.
  void poison();

 private:
  struct Entry {
    CancelToken token;
    std::chrono::steady_clock::time_point created;
  };
  // Under the lock.
  void purge_cancelled_share_requests();

  Clock clock_;
  mutable std::mutex mutex_;
  std::map<std::string, Entry> tokens_;
  bool poisoned_ = false;
};

}  // namespace tarvo::sharing
