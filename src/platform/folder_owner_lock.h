#pragma once
// One owning process per folder: an exclusive lock on a lock file inside it, held while the process lives
// and released by the kernel when it ends (also by a kill). The lock file names its holder (pid and
// program), so a process turned away can say who holds the folder.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/result.h"

namespace tarvo::platform {

struct FolderOwner {
  long pid = 0;         // 0: the holder has not written its name yet
  std::string program;  // empty when unknown
};

class FolderOwnerLock {
 public:
  ~FolderOwnerLock();
  FolderOwnerLock(const FolderOwnerLock&) = delete;
  FolderOwnerLock& operator=(const FolderOwnerLock&) = delete;

  const std::filesystem::path& lock_file() const { return lock_file_; }

 private:
  friend struct FolderOwnerLockAccess;
  FolderOwnerLock(int fd, std::filesystem::path lock_file) : fd_(fd), lock_file_(std::move(lock_file)) {}
  int fd_ = -1;
  std::filesystem::path lock_file_;
};

// Either this process now owns the folder, or `holder` names the process that does.
struct FolderOwnerAttempt {
  std::unique_ptr<FolderOwnerLock> lock;
  std::optional<FolderOwner> holder;
};

// Takes the lock on `lock_file` (created when missing, private to the user) without waiting, and writes
// this process's pid and `program` into it. The descriptor is closed on exec, so children never keep the
// folder. An error only when the file cannot be opened or locked for another reason than a holder.
Result<FolderOwnerAttempt> try_own_folder(const std::filesystem::path& lock_file, const std::string& program);

// The name of the running program ("tarvo_web_api"), from the kernel; "unknown" when it cannot be read.
std::string current_program_name();

}  // namespace tarvo::platform
