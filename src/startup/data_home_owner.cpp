/*
 * Claims the data home for this process and words the two ways a claim can be refused.
 * claim_data_home makes the folder private, tries the folder lock and either keeps the lock in a
 * static pointer or turns the outcome into one of the two texts. A mutex covers the whole claim,
 * so threads that claim at once take the lock only once.
 */
#include "startup/data_home_owner.h"

#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "storage/tarvo_home.h"

namespace tarvo::startup {

namespace fs = std::filesystem;

// A pid of 0 or below and an empty program name each print as "?".
std::string folder_in_use_text(const fs::path& folder, const platform::FolderOwner& holder) {
  const std::string pid = holder.pid > 0 ? std::to_string(holder.pid) : std::string("?");
  const std::string program = holder.program.empty() ? std::string("?") : holder.program;
  return fmt::format(
      "数据目录 {0} 正被另一个进程使用（pid {1}，{2}），本进程不启动：请先关闭它，或用 TARVO_HOME 换一个数据目录 / "
      "the data home {0} is in use by another process (pid {1}, {2}); not starting: stop that one first, or "
      "choose another data home with TARVO_HOME",
      folder.string(), pid, program);
}

std::string folder_unlockable_text(const fs::path& folder, const std::string& why) {
  return fmt::format(
      "数据目录 {0} 无法锁定（{1}），本进程不启动：请确认它是一个可读写的文件夹，或用 TARVO_HOME 换一个数据目录 / "
      "the data home {0} cannot be locked ({1}); not starting: make sure it is a folder you can read and "
      "write, or choose another data home with TARVO_HOME",
      folder.string(), why);
}

Status claim_data_home(const fs::path& data_home, DataHomeClaimRefusal* refusal) {
  // Held until the kernel ends the process: never released on the way out, while writers may still run.
  static std::mutex guard;
  // A raw pointer has no destructor, while a static smart pointer would be destroyed on normal
  // exit and take the lock object with it.
  static platform::FolderOwnerLock* held = nullptr;
  std::lock_guard lock(guard);
  if (held != nullptr) return {};
  if (!data_home.empty()) {
    if (auto made = storage::make_private_dir(data_home); !made)
      return fail(folder_unlockable_text(data_home, made.error().full_text()));
  }
  auto attempt = platform::try_own_folder(data_home, kDataHomeLockFile, platform::current_program_name());
  if (!attempt) return fail(folder_unlockable_text(data_home, attempt.error().full_text()));
  // An attempt without an error but also without a lock means that another process holds the
  // folder.
  if (!attempt->lock) {
    const platform::FolderOwner holder = attempt->holder.value_or(platform::FolderOwner{});
    if (refusal != nullptr) refusal->holder = holder;
    return fail(folder_in_use_text(data_home, holder));
  }
  held = attempt->lock.release();
  return {};
}

}  // namespace tarvo::startup
