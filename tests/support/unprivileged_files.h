#pragma once
// Root reads and writes every file whatever its mode bits, and CI runs as root. A test of what a mode bit
// refuses runs the refused operation while one of these lives: when the process is root, it gives the
// calling thread (only that thread) the file-system identity of an unprivileged user, which also drops the
// thread's file capabilities, and gives both back at its end. So that the operation reaches the file whose
// bits are tested, the folders on the way to `reach` are made searchable by others meanwhile (the test's own
// temporary folders, put back as they were at the end).
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <utility>
#include <vector>

namespace tarvo::testing {

class UnprivilegedFileAccess {
 public:
  explicit UnprivilegedFileAccess(const std::filesystem::path& reach) : root_(::geteuid() == 0) {
    if (!root_) return;
    for (std::filesystem::path p = reach; !p.empty(); p = p.parent_path()) {
      struct stat st {};
      if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_IXOTH) == 0 &&
          ::chmod(p.c_str(), (st.st_mode & 07777) | S_IXOTH) == 0)
        opened_.emplace_back(p, st.st_mode & 07777);
      if (p == p.parent_path()) break;
    }
    (void)::setfsgid(kNobody);
    (void)::setfsuid(kNobody);
  }
  ~UnprivilegedFileAccess() {
    if (!root_) return;
    (void)::setfsuid(0);
    (void)::setfsgid(0);
    for (const auto& [path, mode] : opened_) (void)::chmod(path.c_str(), mode);
  }
  UnprivilegedFileAccess(const UnprivilegedFileAccess&) = delete;
  UnprivilegedFileAccess& operator=(const UnprivilegedFileAccess&) = delete;

 private:
  static constexpr uid_t kNobody = 65534;
  bool root_;
  std::vector<std::pair<std::filesystem::path, mode_t>> opened_;
};

}  // namespace tarvo::testing
