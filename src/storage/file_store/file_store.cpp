#include "storage/file_store/file_store.h"

#include <system_error>

#include "logging.h"
#include "platform/files.h"

namespace tarvo::storage::file_store {

namespace fs = std::filesystem;

Result<std::shared_ptr<FileStore>> FileStore::open(fs::path root) {
  for (const fs::path& dir : {root / "conversations", root / "shared" / "cache", root / "audit"}) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail(platform::os_error(ec.value()));
  }
  if (auto purged = purge_expired_cache_entries(root); purged && *purged > 0)
    TLOG_INFO("app_lib::storage::file_store", "Cleaned up {} expired cache entries", *purged);
  return std::make_shared<FileStore>(std::move(root));
}

}  // namespace tarvo::storage::file_store
