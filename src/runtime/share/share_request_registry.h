#pragma once
// The in-flight share creations of the process: request id -> the cancellation token everything working
// for that request shares. A cancellation may arrive before its creation; it then leaves a cancelled entry
// that the creation finds and consumes. At most 1024 entries; the one mutex is held for one map operation,
// never across a wait. A holder that failed half-way poisons the registry: every later call then fails
// with "分享取消状态不可用".
#include <cstddef>
#include <map>
#include <mutex>
#include <string>

#include "common/cancel_token.h"
#include "common/result.h"

namespace tarvo::runtime::share {

inline constexpr std::size_t kShareRequestLimit = 1024;

class ShareRequestRegistry {
 public:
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
  mutable std::mutex mutex_;
  std::map<std::string, CancelToken> tokens_;
  bool poisoned_ = false;
};

}  // namespace tarvo::runtime::share
