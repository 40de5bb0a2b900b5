// Opening a store: the housekeeping every opening repeats before the store is handed out.
#include "storage/file_store/file_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "common/async/clock.h"
#include "common/path_text.h"
#include "common/shared_per_key.h"
#include "common/uuid.h"
#include "logging/logging.h"
#include "platform/files.h"
#include "storage/file_store/conversations.h"
#include "storage/file_store/index_in_place.h"
#include "storage/file_store/legacy_shards.h"
#include "storage/file_store/personas.h"
#include "storage/file_store/store_config.h"
#include "storage/fs_atomic.h"
#include "storage/text_io.h"

namespace tarvo::storage::file_store {

namespace fs = std::filesystem;

namespace {

using WriterMutex = async::PoisonMutex<std::monostate>;

// What every opening of one root folder in this process shares while one of them lives.
struct RootShared {
  WriterMutex writer_mutex;
  IndexLayout index_layout;
};

std::shared_ptr<RootShared> shared_of_root(const fs::path& root) {
  std::error_code ec;
  fs::path key = fs::weakly_canonical(root, ec);
  if (ec) key = fs::absolute(root, ec).lexically_normal();
  static SharedPerKey<RootShared> shared;
  return shared.get(key.string());
}

}  // namespace

FileStore::FileStore(fs::path root, async::Clock& clock)
    : root_(std::move(root)),
      clock_(&clock),
      session_id_(Uuid::new_v4().to_string()),
      writer_mutex_(),
      index_layout_() {
  auto shared = shared_of_root(root_);
  writer_mutex_ = std::shared_ptr<WriterMutex>(shared, &shared->writer_mutex);
  index_layout_ = std::shared_ptr<IndexLayout>(shared, &shared->index_layout);
}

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

// The conversation folders that earlier openings found with nothing to merge, one name a line. Only older
// versions of the program wrote shards, so a folder checked once stays checked: without this record every
// opening lists each conversation that has no messages.jsonl yet (every conversation made and left
// empty), which made a start on a long-used store many times slower than on a new one. Losing the file
// only costs one full check.
fs::path shard_check_path(const fs::path& root) { return root / "shards-checked"; }

// Folders with shards but no messages.jsonl get their log merged; a folder that fails is logged and left
// for the next opening. `folders` is the listing of the conversation folders that the reconciliation just
// made (one listing for both steps).
void merge_legacy_shards(const fs::path& root, const std::vector<std::string>& folders) {
  const fs::path conversations = root / "conversations";
  const int dir_fd = ::open(conversations.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return;
  const fs::path record_path = shard_check_path(root);
  const std::string record = read_file_bytes(record_path).value_or(std::string());
  std::vector<std::string_view> recorded;
  for (std::size_t at = 0; at < record.size();) {
    std::size_t end = record.find('\n', at);
    if (end == std::string::npos) end = record.size();
    if (end > at) recorded.emplace_back(record.data() + at, end - at);
    at = end + 1;
  }
  // The record is written in listing order, which stays the same while the folders do: a name in step
  // with it is known without a look-up, and the set is built only when the two part.
  std::optional<std::unordered_set<std::string_view>> known;
  bool rewrite = folders.size() != recorded.size();
  std::vector<bool> failed(folders.size(), false);
  std::string log_name;
  for (std::size_t i = 0; i < folders.size(); ++i) {
    const std::string& name = folders[i];
    if (i < recorded.size() && recorded[i] == name) continue;
    rewrite = true;
    if (!known) known.emplace(recorded.begin(), recorded.end());
    if (known->contains(name)) continue;
    // Whether the name exists is all that counts: an access check spares the copy of a stat per folder.
    log_name.assign(name).append("/messages.jsonl");
    if (::faccessat(dir_fd, log_name.c_str(), F_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) == 0) continue;
    if (!has_shard_file(conversations / name)) continue;
    if (auto merged = migrate_message_shards_to_single_file(root, name); !merged) {
      TLOG_WARN(kStoreLogTarget, "[migration] shard->single failed for {}: {}", name,
                merged.error().display());
      failed[i] = true;
    }
  }
  ::close(dir_fd);
  if (!rewrite) return;
  // A folder whose merge failed stays out, to be tried again; a record that cannot be written is made
  // again next time.
  std::string checked;
  for (std::size_t i = 0; i < folders.size(); ++i)
    if (!failed[i]) checked.append(folders[i]).push_back('\n');
  if (auto written = write_atomic(record_path, checked); !written)
    TLOG_DEBUG(kStoreLogTarget, "Cannot record the checked conversation folders: {}",
               written.error().message());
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
  std::optional<Result<std::vector<std::string>>> folders;
  if (auto reconciled = store->reconcile_index(&folders); !reconciled)
    return fail(reconciled.error().to_error().context("Failed to reconcile conversation index"));
  if (auto purged = purge_expired_cache_entries(r, clock); purged && *purged > 0)
    TLOG_INFO(kStoreLogTarget, "Cleaned up {} expired cache entries", *purged);
  // When the reconciliation made no listing, the merge makes its own; a folder that cannot be listed
  // skips the merge.
  if (!folders) folders = list_conversation_folders(r);
  if (*folders) merge_legacy_shards(r, **folders);
  TLOG_INFO(kStoreLogTarget, "File storage initialized at {} (session={})", quoted_path(r),
            store->session_id().substr(0, 8));
  return store;
}

}  // namespace tarvo::storage::file_store
