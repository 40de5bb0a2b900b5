#include "storage/file_store/index_in_place.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <nlohmann/json.hpp>

#include "common/json.h"
#include "common/json_record.h"
#include "platform/files.h"
#include "storage/file_store/conversation_records.h"
#include "storage/file_store/paths.h"

namespace tarvo::storage::file_store {

namespace {

// How a whole write ends a non-empty index (see to_json_pretty): the last entry's brace, then these.
constexpr std::string_view kIndexTail = "\n  ]\n}";
constexpr std::uint64_t kBackupRefreshBytes = 1024 * 1024;
// Every entry of a whole write starts a line with four spaces and a brace and has its id on the next line,
// which no other line does (fields are indented further, nested objects further still, and strings hold no
// raw line break); its updatedAt is a line of its own before the entry's closing brace.
constexpr std::string_view kEntryStart = "\n    {\n      \"id\": ";
constexpr std::string_view kUpdatedAtLine = "\n      \"updatedAt\": \"";
constexpr std::string_view kEntryEnd = "\n    }";
// The most of an entry read to find its updatedAt, and the most copied to bring the backup level: both are
// a few hundred bytes in practice; anything larger is left to a whole write.
constexpr std::uint64_t kEntryWindow = 64 * 1024;
constexpr std::uint64_t kMaxLevelBytes = 1024 * 1024;

struct OpenFile {
  int fd = -1;
  explicit OpenFile(const std::filesystem::path& path) : fd(::open(path.c_str(), O_RDWR | O_CLOEXEC)) {}
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
};

bool write_all_at(int fd, std::string_view bytes, std::uint64_t offset) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

bool read_at(int fd, std::string& out, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

IndexFileKey key_of(const struct stat& st) {
  IndexFileKey key;
  key.dev = static_cast<std::uint64_t>(st.st_dev);
  key.ino = static_cast<std::uint64_t>(st.st_ino);
  key.size = static_cast<std::uint64_t>(st.st_size);
  key.mtime_s = st.st_mtim.tv_sec;
  key.mtime_ns = st.st_mtim.tv_nsec;
  key.ctime_s = st.st_ctim.tv_sec;
  key.ctime_ns = st.st_ctim.tv_nsec;
  return key;
}

std::optional<IndexFileKey> key_of(int fd) {
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return key_of(st);
}

// The entry as a whole write places it: pretty, indented under the array.
std::string entry_text(const ConversationIndexEntry& entry) {
  const std::string pretty = to_json_pretty(encode(entry));
  std::string out = "    ";
  out.reserve(pretty.size() + pretty.size() / 8 + 8);
  for (const char c : pretty) {
    out += c;
    if (c == '\n') out += "    ";  // strings hold no raw line break: each one is the printer's
  }
  return out;
}

std::string quoted_id(std::string_view id) { return to_json_pretty(nlohmann::json(std::string(id))); }

// The size of the file when it ends the way a whole write of a non-empty index ends.
std::optional<std::uint64_t> appendable_size(int fd, std::uint64_t size) {
  if (size < kIndexTail.size() + 1) return std::nullopt;
  std::string tail(kIndexTail.size() + 1, '\0');
  if (!read_at(fd, tail, size - tail.size())) return std::nullopt;
  if (tail[0] != '}' || std::string_view(tail).substr(1) != kIndexTail) return std::nullopt;
  return size;
}

// Where the first entry of each id starts, from the text of a whole write.
void scan_entries(std::string_view text, IndexLayout& layout) {
  layout.entries.clear();
  for (std::size_t at = text.find(kEntryStart); at != std::string_view::npos;
       at = text.find(kEntryStart, at + 1)) {
    const std::size_t id_start = at + kEntryStart.size();
    const std::size_t id_end = text.find(",\n", id_start);
    if (id_end == std::string_view::npos) break;
    layout.entries.try_emplace(std::string(text.substr(id_start, id_end - id_start)), at + 5);
  }
  layout.entries_known = true;
}

// Whether the memory describes the two files as they are now.
bool remembered(const IndexLayout* layout, const IndexFileKey& index, const IndexFileKey& backup) {
  return layout && layout->known && layout->index == index && layout->backup == backup;
}

// Makes the backup equal to the index by copying the bytes between their shared prefix and suffix; false,
// with nothing written, when that span is too large to be worth it.
Result<bool> level_backup(int index_fd, int backup_fd, const IndexLayout& layout) {
  const std::uint64_t index_size = layout.index.size, backup_size = layout.backup.size;
  if (index_size == backup_size && layout.prefix + layout.suffix >= index_size) return true;
  // With equal sizes only the differing span is copied; otherwise everything after the prefix, and the
  // backup is cut to the index's size.
  const std::uint64_t end = index_size == backup_size ? index_size - layout.suffix : index_size;
  if (end < layout.prefix || end - layout.prefix > kMaxLevelBytes) return false;
  std::string bytes(static_cast<std::size_t>(end - layout.prefix), '\0');
  if (!read_at(index_fd, bytes, layout.prefix)) return fail(platform::os_error(errno ? errno : EIO));
  if (!write_all_at(backup_fd, bytes, layout.prefix)) return fail(platform::os_error(errno ? errno : EIO));
  if (backup_size != index_size && ::ftruncate(backup_fd, static_cast<off_t>(index_size)) != 0)
    return fail(platform::os_error(errno));
  return true;
}

// The keys of both files after a write of ours; the memory is dropped when either cannot be read.
void record_keys(IndexLayout& layout, int index_fd, int backup_fd) {
  const auto index = key_of(index_fd);
  const auto backup = key_of(backup_fd);
  if (!index || !backup) {
    layout.forget();
    return;
  }
  layout.index = *index;
  layout.backup = *backup;
  layout.known = true;
}

}  // namespace

std::optional<IndexFileKey> index_file_key(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return key_of(st);
}

Result<bool> append_index_entry_in_place(const std::filesystem::path& path,
                                         const ConversationIndexEntry& entry, IndexLayout* layout) {
  OpenFile index(path);
  OpenFile backup(with_appended_extension(path, "bak"));
  const auto index_key = key_of(index.fd);
  const auto backup_key = key_of(backup.fd);
  const bool memory = index_key && backup_key && remembered(layout, *index_key, *backup_key);
  if (layout && !memory) layout->forget();
  if (!index_key || !backup_key) return false;
  const auto index_size = appendable_size(index.fd, index_key->size);
  if (!index_size) return false;

  IndexLayout seen;  // what the files say when nothing is remembered
  const IndexLayout* level = layout;
  if (!memory) {
    // The shape one append leaves without memory of it: the backup is the index without its last entry,
    // that is the same size less the entry and the same bytes before its tail.
    const auto backup_size = appendable_size(backup.fd, backup_key->size);
    if (!backup_size) return false;
    std::string end(static_cast<std::size_t>(std::min<std::uint64_t>(*index_size, kEntryWindow)), '\0');
    if (!read_at(index.fd, end, *index_size - end.size())) return false;
    const std::size_t last = end.rfind("\n    {");
    if (last == std::string::npos || last == 0 || end[last - 1] != ',') return false;
    const std::uint64_t last_entry_size = end.size() - kIndexTail.size() - (last + 1);
    if (*backup_size + 2 + last_entry_size != *index_size) return false;
    const std::uint64_t shared_end = *backup_size - kIndexTail.size();
    std::string ours(static_cast<std::size_t>(std::min<std::uint64_t>(shared_end, 64)), '\0');
    std::string theirs = ours;
    if (!read_at(index.fd, ours, shared_end - ours.size()) ||
        !read_at(backup.fd, theirs, shared_end - ours.size()) || ours != theirs)
      return false;
    seen.index = *index_key;
    seen.backup = *backup_key;
    seen.prefix = shared_end;
    seen.suffix = kIndexTail.size();
    level = &seen;
  }
  const std::string text = ",\n" + entry_text(entry) + std::string(kIndexTail);
  if ((*index_size + text.size()) / kBackupRefreshBytes != *index_size / kBackupRefreshBytes) {
    if (layout) layout->forget();
    return false;
  }
  // The backup first: a write cut short in the index then finds the state before this append in it.
  auto levelled = level_backup(index.fd, backup.fd, *level);
  if (!levelled || !*levelled) {
    if (layout) layout->forget();
    if (!levelled) return fail(levelled.error());
    return false;
  }
  const std::uint64_t at = *index_size - kIndexTail.size();
  if (!write_all_at(index.fd, text, at)) {
    const int code = errno ? errno : EIO;
    if (layout) layout->forget();
    return fail(platform::os_error(code));
  }
  if (layout) {
    record_keys(*layout, index.fd, backup.fd);
    layout->prefix = at;
    layout->suffix = kIndexTail.size();
    if (layout->known && layout->entries_known) layout->entries.try_emplace(quoted_id(entry.id), at + 2 + 4);
  }
  return true;
}

Result<bool> set_updated_at_in_place(const std::filesystem::path& path, std::string_view id,
                                     std::string_view updated_at, IndexLayout& layout) {
  OpenFile index(path);
  OpenFile backup(with_appended_extension(path, "bak"));
  const auto index_key = key_of(index.fd);
  const auto backup_key = key_of(backup.fd);
  if (!index_key || !backup_key || !remembered(&layout, *index_key, *backup_key)) {
    layout.forget();
    return false;
  }
  if (!layout.entries_known) {
    std::string text(static_cast<std::size_t>(index_key->size), '\0');
    if (!read_at(index.fd, text, 0)) {
      layout.forget();
      return false;
    }
    scan_entries(text, layout);
  }
  // An id the scan did not find goes the whole way, which also covers an index in some other shape.
  const std::string quoted = quoted_id(id);
  const auto found = layout.entries.find(quoted);
  if (found == layout.entries.end()) return false;
  const std::uint64_t at = found->second;
  if (at >= index_key->size) {
    layout.forget();
    return false;
  }
  std::string window(static_cast<std::size_t>(std::min<std::uint64_t>(index_key->size - at, kEntryWindow)),
                     '\0');
  if (!read_at(index.fd, window, at)) {
    layout.forget();
    return false;
  }
  const std::string head = std::string(kEntryStart.substr(5)) + quoted + ",\n";
  const std::size_t close = window.find(kEntryEnd);
  const std::size_t line = window.find(kUpdatedAtLine);
  if (!window.starts_with(head) || close == std::string::npos || line == std::string::npos || line > close) {
    layout.forget();
    return false;
  }
  const std::size_t value = line + kUpdatedAtLine.size();
  const std::size_t value_end = window.find('"', value);
  if (value_end == std::string::npos || value_end > close ||
      std::string_view(window).substr(value, value_end - value).find('\\') != std::string_view::npos)
    return false;
  // A time of another length (fewer fraction digits) would move everything after it.
  if (value_end - value != updated_at.size()) return false;
  auto levelled = level_backup(index.fd, backup.fd, layout);
  if (!levelled || !*levelled) {
    layout.forget();
    if (!levelled) return fail(levelled.error());
    return false;
  }
  const std::uint64_t write_at = at + value;
  if (!write_all_at(index.fd, updated_at, write_at)) {
    const int code = errno ? errno : EIO;
    layout.forget();
    return fail(platform::os_error(code));
  }
  record_keys(layout, index.fd, backup.fd);
  layout.prefix = write_at;
  layout.suffix = index_key->size - write_at - updated_at.size();
  return true;
}

void learn_index_layout(const std::filesystem::path& path, IndexLayout& layout) {
  layout.forget();
  OpenFile index(path);
  OpenFile backup(with_appended_extension(path, "bak"));
  const auto index_key = key_of(index.fd);
  const auto backup_key = key_of(backup.fd);
  if (!index_key || !backup_key) return;
  std::string ours(static_cast<std::size_t>(index_key->size), '\0');
  std::string theirs(static_cast<std::size_t>(backup_key->size), '\0');
  if (!read_at(index.fd, ours, 0) || !read_at(backup.fd, theirs, 0)) return;
  const std::size_t shorter = std::min(ours.size(), theirs.size());
  const std::size_t prefix = static_cast<std::size_t>(
      std::mismatch(ours.begin(), ours.begin() + static_cast<std::ptrdiff_t>(shorter), theirs.begin()).first -
      ours.begin());
  std::size_t suffix = 0;
  while (suffix < shorter - prefix && ours[ours.size() - 1 - suffix] == theirs[theirs.size() - 1 - suffix])
    ++suffix;
  layout.index = *index_key;
  layout.backup = *backup_key;
  layout.prefix = prefix;
  layout.suffix = suffix;
  layout.known = true;
  scan_entries(ours, layout);
}

}  // namespace tarvo::storage::file_store
