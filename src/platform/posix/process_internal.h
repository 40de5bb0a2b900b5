#pragma once
// Shared by the POSIX process files: error texts from errno, descriptor helpers and access to the pipe
// classes' private constructors.
#include <signal.h>

#include <string>

#include "common/result.h"
#include "platform/process.h"

namespace tarvo::platform {

// "No such file or directory (os error 2)": the operating system's text with its number.
std::string os_error_text(int code);
// An Error whose message is `what` and whose cause is the OS text of `code` (kept as os_code).
Error os_failure(std::string what, int code);

Status set_nonblocking(int fd, bool on);

// A Landlock ruleset for the confinement (a close-on-exec descriptor the caller closes).
Result<int> make_write_ruleset(const WriteConfinement& confinement);
// Installs the ruleset on the calling process; for a forked child before exec, so only system calls.
// Answers 0 or the errno of the failure.
int apply_write_ruleset(int ruleset);

struct PipeAccess {
  static PipeReader reader(int fd) { return PipeReader(fd); }
  static PipeWriter writer(int fd) { return PipeWriter(fd); }
  static int fd(const PipeReader& r) { return r.fd_; }
  static int fd(const PipeWriter& w) { return w.fd_; }
  // Bytes read ahead by read_line, handed over (and cleared) when another reader takes the stream.
  static std::string take_buffered(PipeReader& r) {
    std::string out = r.buf_.substr(r.pos_);
    r.buf_.clear();
    r.pos_ = 0;
    return out;
  }
};

// While alive, a write to a pipe whose reader is gone fails with EPIPE on this thread instead of raising
// SIGPIPE; a SIGPIPE raised meanwhile is consumed so it never reaches the process.
class SigpipeGuard {
 public:
  SigpipeGuard();
  ~SigpipeGuard();
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;
  // Call after a write failed with EPIPE.
  void consume();

 private:
  sigset_t old_mask_;
  bool was_pending_ = false;
};

}  // namespace tarvo::platform
