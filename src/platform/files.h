#pragma once
// File operations the storage layer needs from the operating system: a replace-existing move that is on
// disk when it returns, file attributes, flushing, final paths, link-safe tree removal and byte-range
// locks. Errors carry the OS error code (errno here) in Error::os_code.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tarvo::platform {

// The Windows error code for a move across volumes (ERROR_NOT_SAME_DEVICE).
inline constexpr int kWindowsNotSameDevice = 17;

// An error from a failed OS call: the OS's message for `code` with the code kept.
Error os_error(int code);
// The same with a context text in front: "what: <os message>".
Error os_error(std::string_view what, int code);

// Windows error code for an OS error code of this platform, for the places that reason in Windows codes.
// EXDEV maps to 17; codes without a counterpart map to themselves.
int windows_error_code(int os_code);
// True when the error is the "source and target lie on different volumes" failure of a move.
bool is_cross_device(const Error& error);
// True when the error is "not found" (a missing file or folder).
bool is_not_found(const Error& error);

// The attribute set of a file as a whole. Here it is the permission bits; a file without the owner-write
// bit stands for the Windows read-only attribute.
using FileAttributes = std::uint32_t;
Result<FileAttributes> file_attributes(const std::filesystem::path& path);
Status set_file_attributes(const std::filesystem::path& path, FileAttributes attributes);
bool attributes_read_only(FileAttributes attributes);

// An open file. Closed on destruction.
class File {
 public:
  File() = default;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // Creates the file for writing; fails (EEXIST) when a file of that name exists.
  static Result<File> create_new(const std::filesystem::path& path);
  // Opens for writing, creating or truncating.
  static Result<File> create_truncate(const std::filesystem::path& path);

  Status write_all(std::string_view bytes);
  // Data and metadata to disk.
  Status sync();
  Status set_attributes(FileAttributes attributes);
  void close();
  bool is_open() const { return fd_ >= 0; }
  int native_handle() const { return fd_; }

 private:
  explicit File(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Keeps the disk in step with one long sequential write, so the closing sync finds little left instead of
// the whole file. Every `stride` bytes written are handed to the disk at once, and flushed to stable storage
// by a thread of its own while the writer goes on: a disk that takes writes into a cache of its own only
// persists them at a flush, whose cost grows with what it holds, so handing data over early is not enough.
// The writer waits only when a flush under way lags more than `lag` bytes behind it. Tell it the bytes
// written so far after each write, and settle() before the handle is closed or synced for the last time.
class WriteBehind {
 public:
  // `from`: where the write begins (a resumed file's present length).
  explicit WriteBehind(std::uint64_t from = 0, std::uint64_t stride = std::uint64_t{16} << 20,
                       std::uint64_t lag = std::uint64_t{256} << 20);
  ~WriteBehind();  // waits for a flush under way
  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;
  void wrote(int native_handle, std::uint64_t total);
  // Waits for a flush under way. Fails with the error of any flush that failed: the system reports a
  // failed write-back to one flush only, so the closing sync alone could not tell.
  Status settle();

 private:
  struct Flusher;
  std::uint64_t stride_;
  std::uint64_t lag_;
  std::uint64_t end_;  // the end of what was handed over
  std::unique_ptr<Flusher> flusher_;
};

// Writes all of `bytes` to an open descriptor, going on after interrupted and partial writes: 0, or the
// errno of the write that failed.
int write_fully(int fd, std::string_view bytes);

// Moves `source` over `destination`, replacing it, and returns only when the move is on disk. A
// destination that is read-only (no owner-write bit) is refused with EACCES, as Windows refuses it.
Status replace_file(const std::filesystem::path& source, const std::filesystem::path& destination);
// replace_file for a source the caller has flushed itself, through its own handle, after its last change:
// only the move is flushed, as the source's data would be flushed twice otherwise.
Status replace_synced_file(const std::filesystem::path& source, const std::filesystem::path& destination);
// Flushes a file's data and metadata to disk.
Status sync_file(const std::filesystem::path& path);
// The whole file, or the OS error of opening or reading it. Stops once more than `limit` bytes were read,
// so a caller that checked the size first sees a file that grew since as larger than the limit.
Result<std::string> read_file_bytes(const std::filesystem::path& path, std::size_t limit = SIZE_MAX);
// The absolute path with every link resolved; the file must exist.
Result<std::filesystem::path> final_path(const std::filesystem::path& path);
// A regular file found through every link of its path, with the final path and size of the very file that
// was found, so that what a caller checks is what it then reads. Holds no read access until asked; closed on
// destruction.
class ResolvedFile {
 public:
  ResolvedFile() = default;
  ResolvedFile(ResolvedFile&& other) noexcept;
  ResolvedFile& operator=(ResolvedFile&& other) noexcept;
  ResolvedFile(const ResolvedFile&) = delete;
  ResolvedFile& operator=(const ResolvedFile&) = delete;
  ~ResolvedFile();

  // Nothing when the path names nothing, or something other than a regular file.
  static std::optional<ResolvedFile> find_regular(const std::filesystem::path& path);
  const std::filesystem::path& final_path() const { return final_path_; }
  std::uint64_t size() const { return size_; }
  // A descriptor open for reading on the same file; the caller closes it.
  Result<int> open_for_reading() const;

 private:
  int fd_ = -1;
  std::filesystem::path final_path_;
  std::uint64_t size_ = 0;
};
// True when the path itself is a symbolic link (stands in for links and junctions); not followed.
bool is_symbolic_link(const std::filesystem::path& path);
// Removes a folder tree (or a file, or a link) without following links inside it. A missing path fails
// with "not found".
Status remove_tree(const std::filesystem::path& path);

// A byte-range lock on a file, held until destruction or unlock(). Two holders exclude each other also
// within one process.
class FileLock {
 public:
  enum class Kind { Shared, Exclusive };

  FileLock() = default;
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  // Opens the file (created when missing) and waits for the lock on [offset, offset + length); a length
  // of 0 means up to any end of the file.
  static Result<FileLock> acquire(const std::filesystem::path& path, Kind kind, std::uint64_t offset = 0,
                                  std::uint64_t length = 0);
  // As acquire, but answers nothing at once when another holder has a conflicting lock.
  static Result<std::optional<FileLock>> try_acquire(const std::filesystem::path& path, Kind kind,
                                                     std::uint64_t offset = 0, std::uint64_t length = 0);
  bool held() const { return fd_ >= 0; }
  void unlock();

 private:
  FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// An open file whose byte ranges are locked and unlocked while it stays open. The locks belong to this open
// file, not to the process, so two of them exclude each other also within one process.
class RangeLockFile {
 public:
  RangeLockFile() = default;
  RangeLockFile(RangeLockFile&& other) noexcept;
  RangeLockFile& operator=(RangeLockFile&& other) noexcept;
  RangeLockFile(const RangeLockFile&) = delete;
  RangeLockFile& operator=(const RangeLockFile&) = delete;
  ~RangeLockFile();

  // Opens for reading and writing, creating the file when missing; never truncates or writes it.
  static Result<RangeLockFile> open(const std::filesystem::path& path);
  // Waits on the calling thread until the exclusive lock of [offset, offset + length) is granted.
  Status lock_exclusive(std::uint64_t offset, std::uint64_t length);
  Status unlock(std::uint64_t offset, std::uint64_t length);
  bool is_open() const { return fd_ >= 0; }

 private:
  explicit RangeLockFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace tarvo::platform
