// The parent's ends of a child's pipes: buffered line reads with a limit, writes that never raise SIGPIPE.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/posix/process_internal.h"

namespace tarvo::platform {

std::string os_error_text(int code) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(code, buf, sizeof buf);
  return fmt::format("{} (os error {})", text, code);
}

Error os_failure(std::string what, int code) {
  return Error(std::move(what), Error::os(os_error_text(code), code));
}

// O_NONBLOCK belongs to the open file description, so each duplicate of this descriptor, in this
// process or another, changes with it.
Status set_nonblocking(int fd, bool on) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return fail(os_failure("fcntl", errno));
  // F_SETFL replaces the status flags as a set, so the new value is built from the current ones
  // and the call is skipped when nothing changes.
  int wanted = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (wanted != flags && fcntl(fd, F_SETFL, wanted) < 0) return fail(os_failure("fcntl", errno));
  return {};
}

// Blocks SIGPIPE for the calling thread, so a write to a pipe with no reader leaves the signal
// pending and still fails with EPIPE. The pending set is read before blocking, which lets
// consume() tell an earlier SIGPIPE from one raised under the guard.
SigpipeGuard::SigpipeGuard() {
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &block, &old_mask_);
}

// Restores the saved mask rather than unblocking SIGPIPE, so a thread that had it blocked keeps it
// blocked. A signal still pending could be delivered at this point, hence consume() has to run
// before the guard goes out of scope.
SigpipeGuard::~SigpipeGuard() { pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr); }

void SigpipeGuard::consume() {
  if (was_pending_) return;  // someone else's SIGPIPE: leave it for them
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  // The zero timeout makes this a check without waiting: it takes a pending SIGPIPE or returns at
  // once when there is none.
  timespec zero{0, 0};
  while (sigtimedwait(&set, nullptr, &zero) < 0 && errno == EINTR) {
  }
}

namespace {

// Waits until `fd` is ready for `events`; used when a descriptor was left non-blocking.
void wait_ready(int fd, short events) {
  // An error or hang-up on the descriptor also ends the wait; the caller's next read or write then
  // reports it.
  pollfd p{fd, events, 0};
  while (poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

constexpr std::size_t kReadChunk = 65536;

}  // namespace

// pos_ is an index into buf_, so the two move together. The source ends up closed and empty, and
// its destructor closes nothing.
PipeReader::PipeReader(PipeReader&& o) noexcept : fd_(o.fd_), buf_(std::move(o.buf_)), pos_(o.pos_) {
  o.fd_ = -1;
  o.buf_.clear();
  o.pos_ = 0;
}

PipeReader& PipeReader::operator=(PipeReader&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = o.fd_;
    buf_ = std::move(o.buf_);
    pos_ = o.pos_;
    o.fd_ = -1;
    o.buf_.clear();
    o.pos_ = 0;
  }
  return *this;
}

PipeReader::~PipeReader() { close(); }

void PipeReader::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Hands the descriptor to the caller, who must now close it. Bytes already buffered stay here and
// can still be read; after them fill() reports the end of the stream.
NativeHandle PipeReader::release() {
  NativeHandle h{fd_};
  fd_ = -1;
  return h;
}

// Appends what one read gives to the buffer; 0 means the end of the stream.
Result<std::size_t> PipeReader::fill() {
  if (fd_ < 0) return 0;
  if (pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  } else if (pos_ >= kReadChunk) {
    // Consumed bytes are cut from the front only once there are 65536 or more of them, so short
    // lines do not each cost a move of the rest.
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  std::size_t old = buf_.size();
  buf_.resize(old + kReadChunk);
  for (;;) {
    ssize_t n = ::read(fd_, buf_.data() + old, kReadChunk);
    if (n >= 0) {
      buf_.resize(old + static_cast<std::size_t>(n));
      return static_cast<std::size_t>(n);
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      wait_ready(fd_, POLLIN);
      continue;
    }
    // errno is saved first, because the calls that follow may change it.
    int e = errno;
    buf_.resize(old);
    return fail(os_failure("cannot read from child pipe", e));
  }
}

Result<std::optional<std::string>> PipeReader::read_line(std::size_t max_bytes) {
  auto too_long = [&] { return fail(fmt::format("line exceeds {} bytes", max_bytes)); };
  bool overlong = false;
  // Bytes before scan are known to hold no newline, so a line that arrives in many pieces is
  // searched only once.
  std::size_t scan = pos_;
  for (;;) {
    std::size_t nl = buf_.find('\n', scan);
    if (nl != std::string::npos) {
      std::size_t end = nl;
      // The "\r" does not count towards the limit: with max_bytes 2, "ab\r\n" has its newline at
      // 3, end drops to 2, and "ab" is returned.
      if (end > pos_ && buf_[end - 1] == '\r') --end;
      std::size_t begin = pos_;
      pos_ = nl + 1;
      if (overlong || end - begin > max_bytes) return too_long();
      return std::optional<std::string>(buf_.substr(begin, end - begin));
    }
    // No end of line yet. Once the partial line (plus a possible "\r") is over the limit, drop what we
    // have and only look for the end of the line.
    if (buf_.size() - pos_ > max_bytes + 1) overlong = true;
    // Dropping the bytes keeps memory bounded however long the line is. Once its newline turns up,
    // pos_ moves past it, so the error costs one line and the next call starts on the following
    // one.
    if (overlong) {
      buf_.clear();
      pos_ = 0;
    }
    scan = buf_.size();
    auto before = pos_;
    auto n = fill();
    if (!n) return fail(n.error());
    scan -= before - pos_;  // fill() may have moved the unread bytes to the front
    if (*n == 0) {
      if (overlong) return too_long();
      // An empty optional means the end of the stream, while an empty string is a blank line. Text
      // left without a final newline is returned as the last line.
      if (pos_ == buf_.size()) return std::optional<std::string>();
      std::size_t begin = pos_;
      pos_ = buf_.size();
      if (pos_ - begin > max_bytes) return too_long();
      return std::optional<std::string>(buf_.substr(begin));
    }
  }
}

// Reads from the pipe only when nothing is buffered, so it may return less than max. With a
// non-zero max, an empty string means the end of the stream.
Result<std::string> PipeReader::read_some(std::size_t max) {
  if (pos_ == buf_.size()) {
    auto n = fill();
    if (!n) return fail(n.error());
  }
  std::size_t take = std::min(max, buf_.size() - pos_);
  std::string out = buf_.substr(pos_, take);
  pos_ += take;
  return out;
}

Result<std::string> PipeReader::read_to_end(std::size_t max_bytes) {
  for (;;) {
    // Checked before each read, so the buffer can pass the limit by at most one chunk. On failure
    // the bytes stay buffered.
    if (buf_.size() - pos_ > max_bytes) return fail(fmt::format("output exceeds {} bytes", max_bytes));
    auto n = fill();
    if (!n) return fail(n.error());
    if (*n == 0) break;
  }
  std::string out = buf_.substr(pos_);
  buf_.clear();
  pos_ = 0;
  return out;
}

PipeWriter::PipeWriter(PipeWriter&& o) noexcept : fd_(o.fd_), non_blocking_(o.non_blocking_) { o.fd_ = -1; }

PipeWriter& PipeWriter::operator=(PipeWriter&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = o.fd_;
    non_blocking_ = o.non_blocking_;
    o.fd_ = -1;
  }
  return *this;
}

PipeWriter::~PipeWriter() { close(); }

void PipeWriter::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Returns once all of data is in the pipe, waiting when the pipe is full, even if try_write() has
// left the descriptor non-blocking. After a failure, part of data may already have been written.
Status PipeWriter::write_all(std::string_view data) {
  if (fd_ < 0) return fail("cannot write to child pipe: it is closed");
  SigpipeGuard guard;
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n >= 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      wait_ready(fd_, POLLOUT);
      continue;
    }
    int e = errno;
    // Must come before the return destroys the guard and restores the mask.
    if (e == EPIPE) guard.consume();
    return fail(os_failure("cannot write to child pipe", e));
  }
  return {};
}

// Writes what the pipe takes now and returns that count, which may be 0; the caller keeps the
// rest. The descriptor stays non-blocking afterwards, and non_blocking_ spares later calls the
// fcntl.
Result<std::size_t> PipeWriter::try_write(std::string_view data) {
  if (fd_ < 0) return fail("cannot write to child pipe: it is closed");
  if (!non_blocking_) {
    if (auto s = set_nonblocking(fd_, true); !s) return fail(s.error());
    non_blocking_ = true;
  }
  SigpipeGuard guard;
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    int e = errno;
    if (e == EPIPE) guard.consume();
    return fail(os_failure("cannot write to child pipe", e));
  }
  return done;
}

}  // namespace tarvo::platform
