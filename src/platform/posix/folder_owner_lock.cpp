#include "platform/folder_owner_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/random.h"

namespace tarvo::platform {

namespace {

Error os_error(const std::string& what, int code) { return Error::os(what + ": " + std::strerror(code), code); }

// "<pid> <program>\n" as the holder wrote it. A tag that is no plain file (a folder, a link, a device) or
// still empty (the holder between its lock and its write) names nobody.
FolderOwner read_owner(const std::filesystem::path& tag) {
  FolderOwner owner;
  const int fd = ::open(tag.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return owner;
  struct stat st {};
  std::string text;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    char buffer[512];
    while (text.size() < 4096) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  const auto space = text.find(' ');
  const std::string_view pid_text = std::string_view(text).substr(0, space);
  long pid = 0;
  auto [end, ec] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
  if (ec == std::errc() && end == pid_text.data() + pid_text.size() && pid > 0) owner.pid = pid;
  if (owner.pid > 0 && space != std::string::npos) {
    std::string program = text.substr(space + 1);
    while (!program.empty() && (program.back() == '\n' || program.back() == '\r')) program.pop_back();
    owner.program = std::move(program);
  }
  return owner;
}

bool write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The tag is written to a fresh file and renamed over whatever has the tag's name: a dangling link, a
// read-only file or a file someone else swapped in is replaced, a folder of that name stays (the rename
// fails and the temporary goes). The temporary's name is the shared writer's, which a start sweeps.
void write_owner(const std::filesystem::path& tag, const std::string& text) {
  std::array<std::uint8_t, 16> bytes{};
  random_bytes(bytes);
  std::string suffix;
  for (std::uint8_t b : bytes) {
    constexpr char kHex[] = "0123456789abcdef";
    suffix.push_back(kHex[b >> 4]);
    suffix.push_back(kHex[b & 15]);
  }
  const std::filesystem::path temporary(tag.native() + ".tmp." + suffix);
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  const bool written = write_all(fd, text);
  const bool closed = ::close(fd) == 0;
  if (!written || !closed || ::rename(temporary.c_str(), tag.c_str()) != 0) ::unlink(temporary.c_str());
}

// 0 when taken, else the error (EWOULDBLOCK: another holder).
int take_lock(int fd) {
  int locked;
  do {
    locked = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  return locked == 0 ? 0 : errno;
}

// The answers of a file system that cannot lock a descriptor open for reading only.
bool lock_unsupported_on_folders(int code) {
  return code == EBADF || code == ENOLCK || code == EINVAL || code == EOPNOTSUPP;
}

}  // namespace

struct FolderOwnerLockAccess {
  static std::unique_ptr<FolderOwnerLock> make(int fd, std::filesystem::path folder, std::filesystem::path tag) {
    return std::unique_ptr<FolderOwnerLock>(new FolderOwnerLock(fd, std::move(folder), std::move(tag)));
  }
};

FolderOwnerLock::~FolderOwnerLock() {
  if (fd_ >= 0) ::close(fd_);
}

Result<FolderOwnerAttempt> try_own_folder(const std::filesystem::path& folder, const std::string& tag_name,
                                          const std::string& program) {
  // The lock sits on the folder's own directory: whatever happens to the files in it, every later open of
  // the folder, by any of its names (a link, a relative path, a bind mount), meets the same lock. flock
  // belongs to the open file description, so no other open of the folder in this process drops it, and
  // O_CLOEXEC keeps it from children.
  const std::filesystem::path dir = folder.empty() ? std::filesystem::path(".") : folder;
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    const int code = errno;
    return fail(os_error("cannot open the folder " + dir.string(), code));
  }
  const std::filesystem::path tag = dir / tag_name;
  const std::string name = std::to_string(::getpid()) + " " + program + "\n";
  int code = take_lock(fd);
  if (code == 0) {
    // The name is for the message of a later start only: a write that fails leaves the lock held.
    write_owner(tag, name);
    FolderOwnerAttempt owned;
    owned.lock = FolderOwnerLockAccess::make(fd, dir, tag);
    return owned;
  }
  ::close(fd);
  if (code == EWOULDBLOCK) {
    FolderOwnerAttempt held;
    held.holder = read_owner(tag);
    return held;
  }
  if (!lock_unsupported_on_folders(code)) return fail(os_error("cannot lock the folder " + dir.string(), code));
  // A file system whose locks need a descriptor open for writing (NFS emulates them as byte-range locks)
  // cannot lock a folder: the tag itself holds the lock there, as it did before, and is written in place.
  const int tag_fd = ::open(tag.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (tag_fd < 0) {
    const int open_code = errno;
    return fail(os_error("cannot lock the folder " + dir.string() + " (its lock file " + tag.string() + ")",
                         open_code));
  }
  code = take_lock(tag_fd);
  if (code == EWOULDBLOCK) {
    ::close(tag_fd);
    FolderOwnerAttempt held;
    held.holder = read_owner(tag);
    return held;
  }
  if (code != 0) {
    ::close(tag_fd);
    return fail(os_error("cannot lock the folder " + dir.string(), code));
  }
  if (::ftruncate(tag_fd, 0) == 0) (void)write_all(tag_fd, name);
  FolderOwnerAttempt owned;
  owned.lock = FolderOwnerLockAccess::make(tag_fd, dir, tag);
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
