#include "platform/folder_owner_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>
#include <string_view>

namespace tarvo::platform {

namespace {

Error os_error(const std::string& what, int code) { return Error::os(what + ": " + std::strerror(code), code); }

// "<pid> <program>\n" as the holder wrote it; a file still empty (the holder between its lock and its
// write) names nobody yet.
FolderOwner read_owner(int fd) {
  std::string text;
  char buffer[512];
  off_t at = 0;
  while (text.size() < 4096) {
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    at += n;
  }
  FolderOwner owner;
  const auto space = text.find(' ');
  const std::string_view pid_text = std::string_view(text).substr(0, space);
  long pid = 0;
  auto [end, ec] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
  if (ec == std::errc() && end == pid_text.data() + pid_text.size() && pid > 0) owner.pid = pid;
  if (space != std::string::npos) {
    std::string program = text.substr(space + 1);
    while (!program.empty() && (program.back() == '\n' || program.back() == '\r')) program.pop_back();
    owner.program = std::move(program);
  }
  return owner;
}

bool write_owner(int fd, const std::string& text) {
  if (::ftruncate(fd, 0) != 0) return false;
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

struct FolderOwnerLockAccess {
  static std::unique_ptr<FolderOwnerLock> make(int fd, std::filesystem::path file) {
    return std::unique_ptr<FolderOwnerLock>(new FolderOwnerLock(fd, std::move(file)));
  }
};

FolderOwnerLock::~FolderOwnerLock() {
  if (fd_ >= 0) ::close(fd_);
}

Result<FolderOwnerAttempt> try_own_folder(const std::filesystem::path& lock_file, const std::string& program) {
  // flock belongs to the open file description: no other open of the file in this process (a backup that
  // reads the folder) can drop it, and O_CLOEXEC keeps it from children.
  const int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    const int code = errno;
    return fail(os_error("cannot open the lock file " + lock_file.string(), code));
  }
  int locked;
  do {
    locked = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    const int code = errno;
    if (code == EWOULDBLOCK) {
      FolderOwnerAttempt held;
      held.holder = read_owner(fd);
      ::close(fd);
      return held;
    }
    ::close(fd);
    return fail(os_error("cannot lock " + lock_file.string(), code));
  }
  // The name is for the message of a later start only: a write that fails leaves the lock held.
  (void)write_owner(fd, std::to_string(::getpid()) + " " + program + "\n");
  FolderOwnerAttempt owned;
  owned.lock = FolderOwnerLockAccess::make(fd, lock_file);
  return owned;
}

std::string current_program_name() {
  // The executable's file name: /proc/self/comm is cut to 15 bytes.
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec && !exe.filename().empty()) return exe.filename().string();
  return "unknown";
}

}  // namespace tarvo::platform
