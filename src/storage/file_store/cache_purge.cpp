// Removal of expired or unreadable cache entries in shared/cache when a store opens.
#include <system_error>

#include "platform/files.h"
#include "storage/file_store/file_store.h"
#include "storage/file_store/json_backup.h"

namespace tarvo::storage::file_store {

namespace fs = std::filesystem;

StoreResult<std::size_t> FileStore::purge_expired_cache_entries(const fs::path& root, async::Clock& clock) {
  const fs::path cache = root / "shared" / "cache";
  if (!metadata_readable(cache)) return std::size_t{0};
  std::error_code ec;
  fs::directory_iterator it(cache, ec);
  if (ec) return fail(FileStoreError::io(platform::os_error(ec.value())));
  // One instant for the whole pass; the texts compare byte by byte like the stored ones.
  const std::string now = stamp_now(clock);
  std::size_t removed = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path file = it->path();
    if (file.extension() != ".json") continue;
    auto entry = read_optional_json_with_backup<CacheEntry>(file);
    if (!entry || !*entry || (*entry)->expires_at < now) {
      std::error_code ignored;
      fs::remove(file, ignored);
      ++removed;
    }
  }
  return removed;
}

}  // namespace tarvo::storage::file_store
