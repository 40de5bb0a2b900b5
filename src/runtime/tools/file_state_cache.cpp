#include "runtime/tools/file_state_cache.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <system_error>
#include <vector>

#include "common/siphash.h"
#include "runtime/tools/tool_context.h"
#include "storage/text_io.h"

namespace tarvo::runtime::tools {

namespace fs = std::filesystem;

std::uint64_t file_content_hash(std::string_view bytes) {
  return siphasher13(0, 0).update_u64_le(bytes.size()).update(bytes).finish();
}

std::string file_state_key(const fs::path& path) {
  const std::string& text = path.native();
  std::string key;
  std::size_t i = 0;
  if (!text.empty() && (text[0] == '/' || text[0] == '\\')) key = "/";
  bool first = true;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == '/' || text[i] == '\\')) ++i;
    std::size_t end = i;
    while (end < text.size() && text[end] != '/' && text[end] != '\\') ++end;
    if (end == i) break;
    const std::string_view component(text.data() + i, end - i);
    // A leading "." of a relative path is kept (it says "relative"); everywhere else it says nothing.
    const bool keep = component != "." || (first && key.empty());
    if (keep) {
      if (!key.empty() && key.back() != '/') key += '/';
      key += component;
    }
    first = false;
    i = end;
  }
  return key;
}

FileStateCache::List::iterator FileStateCache::find_locked(const std::string& key) {
  auto found = index_.find(key);
  if (found == index_.end()) return entries_.end();
  entries_.splice(entries_.begin(), entries_, found->second);
  return entries_.begin();
}

void FileStateCache::put_locked(std::string key, FileState state) {
  auto it = find_locked(key);
  if (it != entries_.end()) {
    it->second = std::move(state);
    return;
  }
  if (capacity_ == 0) return;
  if (entries_.size() >= capacity_) {
    index_.erase(entries_.back().first);
    entries_.pop_back();
  }
  entries_.emplace_front(key, std::move(state));
  index_.emplace(std::move(key), entries_.begin());
}

void FileStateCache::record(const fs::path& path, FileState state) {
  state.content_hash.reset();
  std::string key = file_state_key(path);
  std::lock_guard lock(mutex_);
  put_locked(std::move(key), std::move(state));
}

void FileStateCache::touch(const fs::path& path, std::uint64_t hash) {
  const std::string key = file_state_key(path);
  std::lock_guard lock(mutex_);
  auto it = find_locked(key);
  if (it != entries_.end()) it->second.content_hash = hash;
}

std::optional<FileState> FileStateCache::get(const fs::path& path) {
  const std::string key = file_state_key(path);
  std::lock_guard lock(mutex_);
  auto it = find_locked(key);
  if (it == entries_.end()) return std::nullopt;
  FileState copy = it->second;
  copy.content_hash.reset();
  return copy;
}

std::optional<std::optional<std::uint64_t>> FileStateCache::hash_of(const fs::path& path) {
  const std::string key = file_state_key(path);
  std::lock_guard lock(mutex_);
  auto it = find_locked(key);
  if (it == entries_.end()) return std::nullopt;
  return it->second.content_hash;
}

std::size_t FileStateCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::shared_ptr<FileStateCache> FileStateCache::fork() const {
  auto copy = std::make_shared<FileStateCache>(kCapacity);
  std::lock_guard lock(mutex_);
  for (const auto& [key, state] : entries_) copy->put_locked(key, state);
  return copy;
}

FileStateCacheHandle new_file_state_cache() { return std::make_shared<FileStateCache>(); }

void record_file_state(const FileStateCacheHandle& cache, const fs::path& path, FileState state) {
  if (cache) cache->record(path, std::move(state));
}

void touch_file_state(const FileStateCacheHandle& cache, const fs::path& path, std::uint64_t hash) {
  if (cache) cache->touch(path, hash);
}

std::optional<FileState> get_file_state(const FileStateCacheHandle& cache, const fs::path& path) {
  if (!cache) return std::nullopt;
  return cache->get(path);
}

FileStateCacheHandle fork_file_state_cache(const FileStateCacheHandle& cache) {
  if (!cache) return new_file_state_cache();
  return cache->fork();
}

Status check_file_fresh(const fs::path& path, const FileStateCacheHandle& cache) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    const int code = errno;
    if (code == ENOENT) return {};
    return fail(Error::os(std::string(kFileStatFailed) + std::error_code(code, std::generic_category()).message(),
                          code));
  }
  if (!cache) return {};
  auto state = cache->get(path);
  if (!state) return {};
  const auto hash = cache->hash_of(path);
  // The file is read outside the cache's lock. A failed read is not proof of a change by itself, but
  // nothing else can prove freshness either.
  auto bytes = storage::read_file_if_readable(path);
  if (bytes) {
    if (hash && *hash && file_content_hash(*bytes) == **hash) return {};
    if (*bytes == state->content) return {};
  }
  return fail(std::string(kFileModifiedSinceRead));
}

tl::expected<void, ToolError> ensure_file_fresh(const fs::path& path, const ToolExecutionContext* context) {
  auto fresh = check_file_fresh(path, context ? context->file_state_cache : nullptr);
  if (!fresh) return tl::unexpected(execution_failed(fresh.error().message()));
  return {};
}

}  // namespace tarvo::runtime::tools
