#pragma once
// What the model last saw of each file through the file tools, so that Write and Edit refuse to overwrite a
// file that changed on disk after it was read. A bounded least-recently-used map shared by handle; a
// sub-agent gets a copy (fork) that never writes back.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/result.h"
#include "runtime/tools/tool_result.h"

namespace tarvo::runtime::tools {

struct FileState {
  std::optional<std::uint64_t> offset;  // first line of a line-mode read (1-based)
  std::optional<std::uint64_t> limit;   // line count, or the bytes returned by a cut-short byte read
  std::string content;                  // the text returned to the model, or the whole text written
  std::uint64_t modified_secs = 0;      // last-write time when recorded; 0 when unreadable
  std::optional<std::uint64_t> content_hash;

  bool operator==(const FileState&) const = default;
};

// The fingerprint of a file's complete content: SipHash-1-3 with a zero key over the byte length as 8
// little-endian bytes followed by the bytes.
std::uint64_t file_content_hash(std::string_view bytes);

// The key form of a path: components split at "/" and "\", repeated separators and inner "." components
// dropped, letter case kept. Two spellings of one path give one key.
std::string file_state_key(const std::filesystem::path& path);

class FileStateCache {
 public:
  static constexpr std::size_t kCapacity = 100;

  explicit FileStateCache(std::size_t capacity = kCapacity) : capacity_(capacity) {}
  FileStateCache(const FileStateCache&) = delete;
  FileStateCache& operator=(const FileStateCache&) = delete;

  // Stores the state (without its hash) as the most recently used, evicting the least recently used
  // entry of a full cache.
  void record(const std::filesystem::path& path, FileState state);
  // Sets the hash of an existing entry and makes it the most recently used; nothing for an unknown path.
  void touch(const std::filesystem::path& path, std::uint64_t hash);
  // A copy of the state without its hash; makes the entry the most recently used.
  std::optional<FileState> get(const std::filesystem::path& path);
  // The entry's hash (none inside when it has none), or none for an unknown path; makes it the most
  // recently used.
  std::optional<std::optional<std::uint64_t>> hash_of(const std::filesystem::path& path);

  std::size_t size() const;
  // A new cache holding a copy of every entry, hash included, inserted from the most recently used to the
  // least, so that the copy's recency order is the reverse of this one's.
  std::shared_ptr<FileStateCache> fork() const;

 private:
  using Entry = std::pair<std::string, FileState>;
  using List = std::list<Entry>;  // front: most recently used

  void put_locked(std::string key, FileState state);
  List::iterator find_locked(const std::string& key);

  mutable std::mutex mutex_;
  std::size_t capacity_;
  List entries_;
  std::unordered_map<std::string, List::iterator> index_;
};

using FileStateCacheHandle = std::shared_ptr<FileStateCache>;

FileStateCacheHandle new_file_state_cache();
// The operations by handle; without a cache (a null handle) recording does nothing and lookups find nothing.
void record_file_state(const FileStateCacheHandle& cache, const std::filesystem::path& path, FileState state);
void touch_file_state(const FileStateCacheHandle& cache, const std::filesystem::path& path, std::uint64_t hash);
std::optional<FileState> get_file_state(const FileStateCacheHandle& cache, const std::filesystem::path& path);
FileStateCacheHandle fork_file_state_cache(const FileStateCacheHandle& cache);

inline constexpr std::string_view kFileStatFailed = "Failed to stat file for staleness check: ";
inline constexpr std::string_view kFileModifiedSinceRead =
    "File has been modified since read, either by the user or by a linter. Read it again before attempting "
    "to write it.";

// The freshness check before a write: a missing file, no cache or no entry passes; otherwise the file's
// content must still hash to the recorded hash or equal the recorded text. The modification time is not
// compared. Fails with one of the two texts above (the stat failure followed by the system's text).
Status check_file_fresh(const std::filesystem::path& path, const FileStateCacheHandle& cache);

struct ToolExecutionContext;
// The check as Write and Edit run it before they write, with the context's cache; a failure is the tool's
// ExecutionFailed with the check's text.
tl::expected<void, ToolError> ensure_file_fresh(const std::filesystem::path& path,
                                                const ToolExecutionContext* context);

}  // namespace tarvo::runtime::tools
