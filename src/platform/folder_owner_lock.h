#pragma once
// One owning process per folder: an exclusive lock on the folder itself (a descriptor of the folder's own
// directory), held while the process lives and released by the kernel when it ends (also by a kill). No
// removal, rename or replacement of a file in the folder can let a second owner in. A name tag in the folder
// (a small file) names the holder (pid and program), so a process turned away can say who holds it; the tag
// is only a label: a tag that is missing, a folder, a link or read-only never keeps a rightful owner out.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/result.h"

namespace tarvo::platform {

struct FolderOwner {
  long pid = 0;         // 0: the holder has not written its name yet, or its tag cannot be read
  std::string program;  // empty when unknown
};

class FolderOwnerLock {
 public:
  ~FolderOwnerLock();
  FolderOwnerLock(const FolderOwnerLock&) = delete;
  FolderOwnerLock& operator=(const FolderOwnerLock&) = delete;

  const std::filesystem::path& folder() const { return folder_; }
  const std::filesystem::path& name_tag() const { return name_tag_; }

 private:
  friend struct FolderOwnerLockAccess;
  FolderOwnerLock(int fd, std::filesystem::path folder, std::filesystem::path name_tag)
      : fd_(fd), folder_(std::move(folder)), name_tag_(std::move(name_tag)) {}
  int fd_ = -1;
  std::filesystem::path folder_;
  std::filesystem::path name_tag_;
};

// Either this process now owns the folder, or `holder` names the process that does.
struct FolderOwnerAttempt {
  std::unique_ptr<FolderOwnerLock> lock;
  std::optional<FolderOwner> holder;
};

// Takes the lock on `folder` (which must exist) without waiting, and writes this process's pid and
// `program` into the name tag `tag_name` in it (replaced whole, so a damaged tag is replaced too; a tag that
// cannot be written leaves the lock held). The descriptor is closed on exec, so children never keep the
// folder. On a file system that cannot lock a folder (NFS's locks need a descriptor open for writing) the
// name tag holds the lock instead. An error only when the folder cannot be opened or locked for another
// reason than a holder.
Result<FolderOwnerAttempt> try_own_folder(const std::filesystem::path& folder, const std::string& tag_name,
                                          const std::string& program);

// The name of the running program ("tarvo_web_api"), from the kernel; "unknown" when it cannot be read.
std::string current_program_name();

}  // namespace tarvo::platform
