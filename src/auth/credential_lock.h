#pragma once
// The cross-process credential lock: an async mutex over the open lock file `cloud_auth.lock`, whose byte 0
// is locked exclusively around every read-modify-write of the stored login. The mutex orders the tasks of
// one manager; the byte lock excludes other managers, in this process and in others.
#include <filesystem>
#include <memory>
#include <utility>

#include "common/async/async_mutex.h"
#include "common/result.h"
#include "platform/files.h"

namespace tarvo::auth {

class CredentialLock;

// Held while the stored login may be changed. Release (or destruction) unlocks the byte, then the mutex.
class CredentialLockGuard {
 public:
  CredentialLockGuard() = default;
  CredentialLockGuard(CredentialLockGuard&& other) noexcept
      : lock_(std::exchange(other.lock_, nullptr)), mutex_guard_(std::move(other.mutex_guard_)) {}
  CredentialLockGuard& operator=(CredentialLockGuard&& other) noexcept;
  ~CredentialLockGuard() { release(); }
  void release();
  bool held() const { return lock_ != nullptr; }

 private:
  friend class CredentialLock;
  CredentialLockGuard(CredentialLock* lock, async::AsyncMutex::Guard mutex_guard)
      : lock_(lock), mutex_guard_(std::move(mutex_guard)) {}
  CredentialLock* lock_ = nullptr;
  async::AsyncMutex::Guard mutex_guard_;
};

class CredentialLock {
 public:
  // Opens (creating, never truncating) the lock file.
  static Result<std::unique_ptr<CredentialLock>> open(const std::filesystem::path& path);

  // The mutex, then the byte lock, waited for on the blocking pool without a limit. A refused byte lock
  // is the system's error, with the mutex released again.
  async::Task<Result<CredentialLockGuard>> acquire();

  const std::filesystem::path& path() const { return path_; }

 private:
  friend class CredentialLockGuard;
  CredentialLock(std::filesystem::path path, platform::RangeLockFile file)
      : path_(std::move(path)), file_(std::make_shared<platform::RangeLockFile>(std::move(file))) {}
  std::filesystem::path path_;
  async::AsyncMutex mutex_;
  std::shared_ptr<platform::RangeLockFile> file_;
};

}  // namespace tarvo::auth
