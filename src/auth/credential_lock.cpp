#include "auth/credential_lock.h"

#include <mutex>

#include "common/async/run_blocking.h"
#include "common/async/task.h"

namespace tarvo::auth {

CredentialLockGuard& CredentialLockGuard::operator=(CredentialLockGuard&& other) noexcept {
  if (this != &other) {
    release();
    lock_ = other.lock_;
    other.lock_ = nullptr;
    mutex_guard_ = std::move(other.mutex_guard_);
  }
  return *this;
}

void CredentialLockGuard::release() {
  if (lock_ != nullptr) {
    (void)lock_->file_->unlock(0, 1);  // an unlock failure leaves nothing to do
    lock_ = nullptr;
  }
  mutex_guard_.release();
}

Result<std::unique_ptr<CredentialLock>> CredentialLock::open(const std::filesystem::path& path) {
  auto file = platform::RangeLockFile::open(path);
  if (!file) return fail(file.error());
  return std::unique_ptr<CredentialLock>(new CredentialLock(path, std::move(*file)));
}

async::Task<Result<CredentialLockGuard>> CredentialLock::acquire() {
  auto mutex_guard = co_await mutex_.lock();

  // The wait blocks a pool thread. When this coroutine is aborted meanwhile, the lock that the wait takes
  // later must not stay behind: whoever comes second (the wait or the abort) releases it.
  struct Shared {
    std::mutex m;
    bool abandoned = false;
    bool locked = false;
  };
  auto shared = std::make_shared<Shared>();
  auto file = file_;
  auto take = [shared, file]() -> Status {
    Status st = file->lock_exclusive(0, 1);
    std::lock_guard g(shared->m);
    if (st) shared->locked = true;
    if (st && shared->abandoned) (void)file->unlock(0, 1);
    return st;
  };
  // Named, not a temporary inside the co_await expression: g++ 12 may destroy such temporaries twice.
  auto waiting = async::run_blocking(std::move(take));
  Status locked;
  try {
    locked = co_await std::move(waiting);
  } catch (...) {
    std::lock_guard g(shared->m);
    shared->abandoned = true;
    if (shared->locked) (void)file->unlock(0, 1);
    throw;
  }
  if (!locked) co_return fail(locked.error());
  co_return CredentialLockGuard(this, std::move(mutex_guard));
}

}  // namespace tarvo::auth
