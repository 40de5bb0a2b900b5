/*
 * Wraps POSIX file calls in owning types and status results: writing and flushing, replacing,
 * resolving, locking, reading and deleting files. File, ResolvedFile, FileLock and RangeLockFile
 * each own one descriptor, with -1 for none; a move leaves the source at -1, so a descriptor is
 * closed once. WriteBehind only borrows the writer's descriptor and passes a duplicate to its own
 * thread, with which it shares state under a mutex. Its flushes run ahead of the writer's final
 * sync and do not replace it. Failures turn errno into an Error through os_error.
 */
#include "platform/files.h"
#include "common/async/io_thread_guard.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

namespace tarvo::platform {

namespace fs = std::filesystem;

namespace {

// Repeats an open that a signal interrupted. Other failures return -1 with errno still set for the
// caller.
int open_retry(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

Status fsync_fd(int fd) {
  TARVO_ASSERT_OFF_IO_THREAD("fsync");
  if (::fsync(fd) != 0) return fail(os_error(errno));
  return {};
}

// Flushes a folder's entries (the effect of a rename) to disk.
Status sync_folder(const fs::path& folder) {
  // A bare file name has an empty parent path, which open would refuse: for "a.txt" the folder to
  // flush is ".".
  const fs::path dir = folder.empty() ? fs::path(".") : folder;
  int fd = open_retry(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(os_error(errno));
  Status st = fsync_fd(fd);
  ::close(fd);
  // Some file systems refuse fsync on folders; the rename itself has happened.
  if (!st && (st.error().os_code() == EINVAL || st.error().os_code() == EROFS)) return {};
  return st;
}

// Deletes depth first, since a folder can only be removed once empty. Entries are looked up
// relative to their parent's open descriptor, and a link among them is unlinked, not entered. Each
// level of nesting keeps one folder open until its entries are gone. The first real failure stops
// the walk, and what was deleted before it stays deleted.
Status remove_tree_at(int parent_fd, const char* name) {
  struct stat st;
  if (::fstatat(parent_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(os_error(errno));
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(parent_fd, name, 0) != 0) return fail(os_error(errno));
    return {};
  }
  int fd;
  do {
    fd = ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(os_error(errno));
  // On success the stream owns fd and closedir closes it; only when fdopendir fails must fd be
  // closed here.
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    int e = errno;
    ::close(fd);
    return fail(os_error(e));
  }
  Status result;
  for (;;) {
    // readdir returns null both at the end and on an error, so errno has to be zero beforehand to
    // tell them apart.
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) result = fail(os_error(errno));
      break;
    }
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    Status child = remove_tree_at(::dirfd(dir), entry->d_name);
    // An entry that vanished after readdir listed it is as good as deleted, so the walk goes on.
    if (!child && !is_not_found(child.error())) {
      result = child;
      break;
    }
  }
  ::closedir(dir);
  if (!result) return result;
  if (::unlinkat(parent_fd, name, AT_REMOVEDIR) != 0) return fail(os_error(errno));
  return {};
}

}  // namespace

Error os_error(int code) {
  char buf[256];
  // This strerror_r returns the text, which may lie outside buf, so the pointer has to be used and
  // not the buffer.
  const char* text = ::strerror_r(code, buf, sizeof buf);
  return Error::os(fmt::format("{} (os error {})", text, code), code);
}

Error os_error(std::string_view what, int code) {
  char buf[256];
  const char* text = ::strerror_r(code, buf, sizeof buf);
  return Error::os(fmt::format("{}: {} (os error {})", what, text, code), code);
}

// Gives callers one set of codes to compare on either platform. EACCES and EPERM both become 5,
// while an errno without a case comes back unchanged and is then still a POSIX number.
int windows_error_code(int os_code) {
  switch (os_code) {
    case EXDEV:
      return kWindowsNotSameDevice;
    case ENOENT:
      return 2;  // ERROR_FILE_NOT_FOUND
    case EACCES:
    case EPERM:
      return 5;  // ERROR_ACCESS_DENIED
    case EEXIST:
      return 80;  // ERROR_FILE_EXISTS
    default:
      return os_code;
  }
}

bool is_cross_device(const Error& error) { return error.os_code() == EXDEV; }

bool is_not_found(const Error& error) { return error.os_code() == ENOENT; }

Result<FileAttributes> file_attributes(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return fail(os_error(errno));
  // Drops the file type and keeps the permission, setuid, setgid and sticky bits: mode 0100644
  // becomes 0644.
  return static_cast<FileAttributes>(st.st_mode & 07777);
}

Status set_file_attributes(const fs::path& path, FileAttributes attributes) {
  if (::chmod(path.c_str(), static_cast<mode_t>(attributes & 07777)) != 0) return fail(os_error(errno));
  return {};
}

// Looks at the owner's write bit alone: 0464 counts as read-only although the group may write.
bool attributes_read_only(FileAttributes attributes) { return (attributes & S_IWUSR) == 0; }

// ---- File ----

File::File(File&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

File::~File() { close(); }

Result<File> File::create_new(const fs::path& path) {
  // O_EXCL makes an existing name, even a dangling link, fail with EEXIST. The umask takes its
  // bits off 0666.
  int fd = open_retry(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return fail(os_error(errno));
  return File(fd);
}

Result<File> File::create_truncate(const fs::path& path) {
  int fd = open_retry(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(os_error(errno));
  return File(fd);
}

// Returns 0 or the errno of the failed write. The system may accept only part of a request: if 4
// of 10 bytes are taken, the next round offers the remaining 6. After a failure the bytes already
// accepted stay in the file.
int write_fully(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return 0;
}

Status File::write_all(std::string_view bytes) {
  if (fd_ < 0) return fail(os_error(EBADF));
  if (const int e = write_fully(fd_, bytes); e != 0) return fail(os_error(e));
  return {};
}

Status File::sync() {
  if (fd_ < 0) return fail(os_error(EBADF));
  return fsync_fd(fd_);
}

// One flush at a time, of everything written when it starts. It flushes a duplicate of the writer's handle,
// its own to close: the writer may close the file, and the system give its number to another, before a flush
// asked of it has begun.
struct WriteBehind::Flusher {
  std::mutex mutex;
  std::condition_variable cv;
  int fd = -1;        // the flusher's own handle to flush next; -1: nothing asked
  bool busy = false;  // a flush asked or under way
  bool stop = false;
  std::uint64_t flushing = 0;  // the end of the data the flush asked or under way covers
  std::uint64_t flushed = 0;   // the end of the data the last finished flush covered
  int error = 0;               // the first flush that failed
  std::thread thread;

  // The flusher thread's loop. It takes the handle out of the slot under the mutex, flushes with
  // the mutex released so that the writer can go on, then publishes the result under the mutex
  // again. A failed flush also advances flushed and clears busy, so nobody waits forever; the
  // failure itself is kept in error for settle.
  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      cv.wait(lock, [&] { return stop || fd >= 0; });
      if (stop) {
        // A flush asked and not begun is left to the writer's closing sync.
        if (fd >= 0) ::close(std::exchange(fd, -1));
        return;
      }
      const int handle = std::exchange(fd, -1);
      // Copied before unlocking, as the end this flush will report once it is done.
      const std::uint64_t upto = flushing;
      lock.unlock();
      const int result = ::fdatasync(handle) == 0 ? 0 : errno;
      ::close(handle);
      lock.lock();
      if (result != 0 && error == 0) error = result;
      flushed = upto;
      busy = false;
      cv.notify_all();
    }
  }
  void wait_idle(std::unique_lock<std::mutex>& lock) {
    cv.wait(lock, [&] { return !busy; });
  }
};

// The offset from is where counting starts: data before it is not part of the first stride.
WriteBehind::WriteBehind(std::uint64_t from, std::uint64_t stride, std::uint64_t lag)
    : stride_(stride), lag_(lag), end_(from) {}

WriteBehind::~WriteBehind() {
  if (!flusher_) return;
  {
    // Setting stop under the mutex keeps the thread from missing it between its check and its
    // wait. The join then waits for a flush under way, since the thread uses the Flusher through a
    // plain pointer. An error not fetched with settle is lost here.
    std::lock_guard lock(flusher_->mutex);
    flusher_->stop = true;
  }
  flusher_->cv.notify_all();
  flusher_->thread.join();
}

// Takes the file's end after a write and acts once a stride has gathered. With stride 8, lag 16
// and a start at 0, wrote(8) asks for a flush. If that is still running, wrote(16) returns, as 16
// - 0 is within the lag, but wrote(24) waits for it and then asks for a flush up to 24. The wait
// is what holds a fast writer back to the disk's pace.
void WriteBehind::wrote(int native_handle, std::uint64_t total) {
  // Testing total < end_ first keeps the unsigned subtraction from wrapping.
  if (native_handle < 0 || total < end_ || total - end_ < stride_) return;
  (void)::sync_file_range(native_handle, static_cast<off_t>(end_), static_cast<off_t>(total - end_),
                          SYNC_FILE_RANGE_WRITE);
  if (!flusher_) {
    flusher_ = std::make_unique<Flusher>();
    // Set before the thread starts and before end_ moves, so the lag is measured from the old end
    // and not from zero.
    flusher_->flushed = flusher_->flushing = end_;
    flusher_->thread = std::thread([f = flusher_.get()] { f->run(); });
  }
  end_ = total;
  std::unique_lock lock(flusher_->mutex);
  if (flusher_->busy) {
    if (total - flusher_->flushed <= lag_) return;  // flushed with the next one
    flusher_->wait_idle(lock);
  }
  // Without a handle of its own there is no flush; the closing sync still makes the data durable.
  const int own = ::fcntl(native_handle, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return;
  flusher_->fd = own;
  flusher_->flushing = total;
  flusher_->busy = true;
  flusher_->cv.notify_all();
}

// Waits until no flush is asked or running, then reports the first error. It covers only data
// handed to the flusher: a tail shorter than a stride, or a stride skipped within the lag, still
// needs the file's own sync. The error is not cleared, so later calls return it again.
Status WriteBehind::settle() {
  if (!flusher_) return {};
  std::unique_lock lock(flusher_->mutex);
  flusher_->wait_idle(lock);
  if (flusher_->error != 0) return fail(os_error(flusher_->error));
  return {};
}

Status File::set_attributes(FileAttributes attributes) {
  if (fd_ < 0) return fail(os_error(EBADF));
  if (::fchmod(fd_, static_cast<mode_t>(attributes & 07777)) != 0) return fail(os_error(errno));
  return {};
}

void File::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

// ---- whole-file operations ----

Status sync_file(const fs::path& path) {
  int fd = open_retry(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(os_error(errno));
  Status st = fsync_fd(fd);
  ::close(fd);
  return st;
}

namespace {

// The order gives durability: the source's data is flushed before the rename, so the new name
// cannot survive a crash with content that never reached the disk, and the folder is flushed after
// it. lstat looks at the names themselves, so a link at the destination is replaced, not its
// target.
Status move_over_and_sync(const fs::path& source, const fs::path& destination, bool sync_source) {
  struct stat src_st;
  if (::lstat(source.c_str(), &src_st) != 0) return fail(os_error(errno));
  if (sync_source && S_ISREG(src_st.st_mode)) {
    if (auto st = sync_file(source); !st) return st;
  }
  struct stat dst_st;
  if (::lstat(destination.c_str(), &dst_st) == 0) {
    // Windows never moves over a read-only file; root would be allowed here, so check the bit itself.
    if (S_ISREG(dst_st.st_mode) && (dst_st.st_mode & S_IWUSR) == 0) return fail(os_error(EACCES));
  } else if (errno != ENOENT) {
    return fail(os_error(errno));
  }
  if (::rename(source.c_str(), destination.c_str()) != 0) return fail(os_error(errno));
  // An error from here comes after the rename, when the destination already is the new file.
  return sync_folder(destination.parent_path());
}

}  // namespace

Status replace_file(const fs::path& source, const fs::path& destination) {
  return move_over_and_sync(source, destination, true);
}

// Skips flushing the source, so the caller must have synced its data before.
Status replace_synced_file(const fs::path& source, const fs::path& destination) {
  return move_over_and_sync(source, destination, false);
}

Result<fs::path> final_path(const fs::path& path) {
  TARVO_ASSERT_OFF_IO_THREAD("platform::final_path");
  // With a null buffer realpath allocates the result, which must be released with free. It fails
  // when a component does not exist.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return fail(os_error(errno));
  fs::path out(resolved);
  std::free(resolved);
  return out;
}

// ---- ResolvedFile ----

namespace {

// For descriptor 7 this is /proc/self/fd/7, which leads to the open file itself even if its name
// has since changed.
std::string own_fd_path(int fd) { return fmt::format("/proc/self/fd/{}", fd); }

}  // namespace

ResolvedFile::ResolvedFile(ResolvedFile&& other) noexcept
    : fd_(other.fd_), final_path_(std::move(other.final_path_)), size_(other.size_) {
  // Only fd_ marks the moved-from object as empty; its size_ keeps the old value.
  other.fd_ = -1;
}

ResolvedFile& ResolvedFile::operator=(ResolvedFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    final_path_ = std::move(other.final_path_);
    size_ = other.size_;
    other.fd_ = -1;
  }
  return *this;
}

ResolvedFile::~ResolvedFile() {
  if (fd_ >= 0) ::close(fd_);
}

// Opens first and asks questions of the handle afterwards, so type and size describe the file that
// was opened, whatever happens to the path. Links are followed. On an early return the destructor
// of out closes the handle.
std::optional<ResolvedFile> ResolvedFile::find_regular(const fs::path& path) {
  TARVO_ASSERT_OFF_IO_THREAD("platform::ResolvedFile::find_regular");
  // A path handle: no read access needed and no open side effects on devices or pipes.
  ResolvedFile out;
  out.fd_ = open_retry(path.c_str(), O_PATH | O_CLOEXEC);
  if (out.fd_ < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(out.fd_, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  out.size_ = static_cast<std::uint64_t>(st.st_size);
  // The kernel's own name for what was opened, in one call instead of one look-up per component.
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink(own_fd_path(out.fd_).c_str(), buffer, sizeof buffer);
  // readlink neither ends the text with a null nor reports truncation, so a completely full buffer
  // counts as possibly cut and falls back to resolving the path.
  if (n > 0 && static_cast<std::size_t>(n) < sizeof buffer && buffer[0] == '/') {
    out.final_path_ = std::string(buffer, static_cast<std::size_t>(n));
  } else {
    auto resolved = platform::final_path(path);
    if (!resolved) return std::nullopt;
    out.final_path_ = std::move(*resolved);
  }
  return out;
}

// An O_PATH handle cannot be read from, so the file is opened anew through it. The caller owns the
// returned descriptor, which has its own read position, and must close it.
Result<int> ResolvedFile::open_for_reading() const {
  if (fd_ < 0) return fail(os_error(EBADF));
  int fd = open_retry(own_fd_path(fd_).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) return fd;
  if (errno != ENOENT) return fail(os_error(errno));
  // Without /proc: the final path, accepted only when it still is the file that was found.
  fd = open_retry(final_path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(os_error(errno));
  struct stat found {
  }, opened{};
  // Device and inode together identify a file; the inode number alone can repeat on another
  // device.
  if (::fstat(fd_, &found) != 0 || ::fstat(fd, &opened) != 0 || found.st_dev != opened.st_dev ||
      found.st_ino != opened.st_ino) {
    ::close(fd);
    return fail(os_error(ENOENT));
  }
  return fd;
}

bool is_symbolic_link(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

Status remove_tree(const fs::path& path) {
  TARVO_ASSERT_OFF_IO_THREAD("platform::remove_tree");
  if (path.empty()) return fail(os_error(ENOENT));
  return remove_tree_at(AT_FDCWD, path.c_str());
}

// ---- FileLock ----

namespace {

// Opens a descriptor for this one lock, creating the file if needed, and locks length bytes from
// offset; a length of 0 reaches to the end of the file, however far it grows. The lock belongs to
// this open, so two calls conflict even within one process. Without wait, a conflict is a success
// holding -1 with *busy set, so callers must test busy before using the number.
Result<int> lock_fd(const fs::path& path, FileLock::Kind kind, std::uint64_t offset, std::uint64_t length,
                    bool wait, bool* busy) {
  int fd = open_retry(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return fail(os_error(errno));
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  // Shared holders can overlap each other, an exclusive one nobody. The file is opened for reading
  // and writing because a read lock needs the first and a write lock the second.
  fl.l_type = kind == FileLock::Kind::Exclusive ? F_WRLCK : F_RDLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(offset);
  fl.l_len = static_cast<off_t>(length);
  fl.l_pid = 0;  // required by open-file-description locks
  int rc;
  do {
    rc = ::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int e = errno;
    ::close(fd);
    // Systems may report a conflicting lock with either code.
    if (!wait && (e == EAGAIN || e == EACCES)) {
      *busy = true;
      return -1;
    }
    return fail(os_error(e));
  }
  return fd;
}

}  // namespace

FileLock::FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    unlock();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

FileLock::~FileLock() { unlock(); }

Result<FileLock> FileLock::acquire(const fs::path& path, Kind kind, std::uint64_t offset,
                                   std::uint64_t length) {
  TARVO_ASSERT_OFF_IO_THREAD("FileLock::acquire");
  bool busy = false;
  auto fd = lock_fd(path, kind, offset, length, true, &busy);
  if (!fd) return fail(fd.error());
  return FileLock(*fd);
}

Result<std::optional<FileLock>> FileLock::try_acquire(const fs::path& path, Kind kind, std::uint64_t offset,
                                                      std::uint64_t length) {
  bool busy = false;
  auto fd = lock_fd(path, kind, offset, length, false, &busy);
  if (!fd) return fail(fd.error());
  // Must come before the last line, since fd then holds -1 and not a descriptor.
  if (busy) return std::optional<FileLock>();
  return std::optional<FileLock>(FileLock(*fd));
}

void FileLock::unlock() {
  // Closing the only descriptor of the open file description releases its locks.
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

// ---- RangeLockFile ----

RangeLockFile::RangeLockFile(RangeLockFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

RangeLockFile& RangeLockFile::operator=(RangeLockFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

RangeLockFile::~RangeLockFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<RangeLockFile> RangeLockFile::open(const fs::path& path) {
  int fd = open_retry(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return fail(os_error(errno));
  return RangeLockFile(fd);
}

namespace {
// Works on one descriptor for many ranges, unlike lock_fd, which opens one per lock. Ranges taken
// through the same descriptor never conflict with each other, so this does not keep threads
// sharing a RangeLockFile apart. Unlocking part of a range splits it: after locking 100 bytes at
// 0, unlocking 20 at 40 leaves 0 to 39 and 60 to 99 locked.
Status set_range_lock(int fd, short type, std::uint64_t offset, std::uint64_t length) {
  if (fd < 0) return fail(os_error(EBADF));
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(offset);
  fl.l_len = static_cast<off_t>(length);
  fl.l_pid = 0;  // required by open-file-description locks
  int rc;
  do {
    // Taking a lock waits for other holders; releasing one has nothing to wait for.
    rc = ::fcntl(fd, type == F_UNLCK ? F_OFD_SETLK : F_OFD_SETLKW, &fl);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail(os_error(errno));
  return {};
}
}  // namespace

Status RangeLockFile::lock_exclusive(std::uint64_t offset, std::uint64_t length) {
  TARVO_ASSERT_OFF_IO_THREAD("RangeLockFile::lock_exclusive");
  return set_range_lock(fd_, F_WRLCK, offset, length);
}

Status RangeLockFile::unlock(std::uint64_t offset, std::uint64_t length) {
  return set_range_lock(fd_, F_UNLCK, offset, length);
}

// Stops once more than limit bytes have arrived but does not cut the result or fail: with a limit
// of 100, a file of 500 bytes can come back whole. A result longer than limit therefore tells the
// caller that the file is too large, and it may be incomplete.
Result<std::string> read_file_bytes(const std::filesystem::path& path, std::size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(os_error(errno));
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      // Kept before close, which may overwrite errno.
      const int code = errno;
      ::close(fd);
      return fail(os_error(code));
    }
    if (got == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
    if (bytes.size() > limit) break;
  }
  ::close(fd);
  return bytes;
}

}  // namespace tarvo::platform
