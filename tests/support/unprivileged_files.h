#pragma once
// Root reads and writes every file whatever its mode bits, and CI runs as root. A test of what a mode bit
// refuses runs the refused operation while one of these lives: when the process is root, it gives the
// calling thread (only that thread) the file-system identity of an unprivileged user, which also drops the
// thread's file capabilities, and gives both back at its end. The test's folders must be searchable by
// others (0755) for the operation to reach the file whose bits are being tested.
#include <sys/fsuid.h>
#include <sys/types.h>
#include <unistd.h>

namespace tarvo::testing {

class UnprivilegedFileAccess {
 public:
  UnprivilegedFileAccess() : root_(::geteuid() == 0) {
    if (root_) {
      (void)::setfsgid(kNobody);
      (void)::setfsuid(kNobody);
    }
  }
  ~UnprivilegedFileAccess() {
    if (root_) {
      (void)::setfsuid(0);
      (void)::setfsgid(0);
    }
  }
  UnprivilegedFileAccess(const UnprivilegedFileAccess&) = delete;
  UnprivilegedFileAccess& operator=(const UnprivilegedFileAccess&) = delete;

 private:
  static constexpr uid_t kNobody = 65534;
  bool root_;
};

}  // namespace tarvo::testing
