// Opening a store: the housekeeping every opening repeats before the store is handed out.
#include "storage/file_store/file_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <memory>
#include <system_error>

#include "common/async/clock.h"
#include "common/path_text.h"
#include "common/uuid.h"
#include "logging.h"
#include "platform/files.h"
#include "storage/file_store/legacy_shards.h"
#include "storage/file_store/personas.h"
#include "storage/file_store/store_config.h"

namespace tarvo::storage::file_store {

namespace fs = std::filesystem;

FileStore::FileStore(fs::path root, async::Clock& clock)
    : root_(std::move(root)), clock_(&clock), session_id_(Uuid::new_v4().to_string()) {}

namespace {

Status create_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(platform::os_error(ec.value()));
  return {};
}

// A name of the legacy sharded log, without checking the number: enough to decide that a merge is due.
bool looks_like_shard_name(const std::string& name) {
  return name.size() > 12 && name != "messages.jsonl" && name.starts_with("messages.") &&
         name.ends_with(".jsonl");
}

bool has_shard_file(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    if (looks_like_shard_name(it->path().filename().string())) return true;
  }
  return false;
}

// Folders with shards but no messages.jsonl get their log merged; a folder that fails is logged and left.
// The listing's entry kinds and look-ups relative to the open folder keep this cheap for a store of many
// conversations, since it runs at every opening.
void merge_legacy_shards(const fs::path& root) {
  const fs::path conversations = root / "conversations";
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(conversations.c_str()), ::closedir);
  if (!dir) return;
  const int dir_fd = ::dirfd(dir.get());
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (entry->d_type != DT_DIR) {
      if (entry->d_type != DT_UNKNOWN) continue;
      struct stat st {};
      if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
    }
    struct stat log {};
    if (::fstatat(dir_fd, (name + "/messages.jsonl").c_str(), &log, AT_SYMLINK_NOFOLLOW) == 0) continue;
    const fs::path folder = conversations / name;
    if (!has_shard_file(folder)) continue;
    if (auto merged = migrate_message_shards_to_single_file(root, name); !merged)
      TLOG_WARN(kStoreLogTarget, "[migration] shard->single failed for {}: {}", name, merged.error().display());
  }
}

}  // namespace

Result<std::shared_ptr<FileStore>> FileStore::open(fs::path root, async::Clock& clock) {
  auto store = std::make_shared<FileStore>(std::move(root), clock);
  const fs::path& r = store->root();
  if (auto recovered = store->recover_conversation_snapshot_transaction(); !recovered)
    return fail(recovered.error());
  for (const fs::path& dir : {r / "conversations", r / "shared" / "cache", r / "audit"})
    if (auto made = create_dir(dir); !made) return fail(made.error());
  if (auto made = ensure_cognitive_dirs(r); !made) return fail(made.error());
  if (auto seeded = seed_builtin_personas(r, clock); !seeded) return fail(seeded.error());
  if (auto reconciled = store->reconcile_index(); !reconciled)
    return fail(reconciled.error().to_error().context("Failed to reconcile conversation index"));
  if (auto purged = purge_expired_cache_entries(r, clock); purged && *purged > 0)
    TLOG_INFO(kStoreLogTarget, "Cleaned up {} expired cache entries", *purged);
  merge_legacy_shards(r);
  TLOG_INFO(kStoreLogTarget, "File storage initialized at {} (session={})", quoted_path(r),
            store->session_id().substr(0, 8));
  return store;
}

}  // namespace tarvo::storage::file_store
