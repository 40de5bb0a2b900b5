// Opening a store: the housekeeping every opening repeats before the store is handed out.
#include "storage/file_store/file_store.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>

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
#include "storage/file_store/paths.h"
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
// True when every folder is checked and recorded.
bool merge_legacy_shards(const fs::path& root, const std::vector<std::string>& folders) {
  const fs::path conversations = root / "conversations";
  const int dir_fd = ::open(conversations.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return false;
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
  if (!rewrite) return true;
  // A folder whose merge failed stays out, to be tried again; a record that cannot be written is made
  // again next time.
  std::string checked;
  bool all = true;
  for (std::size_t i = 0; i < folders.size(); ++i) {
    if (failed[i])
      all = false;
    else
      checked.append(folders[i]).push_back('\n');
  }
  if (auto written = write_atomic(record_path, checked); !written) {
    TLOG_DEBUG(kStoreLogTarget, "Cannot record the checked conversation folders: {}",
               written.error().message());
    return false;
  }
  return all;
}

// The conversations folder's and the index's identity and last change, one line each: what a later opening
// compares to know that no folder came or went and the index was not written since the folders and the
// index were last found in step and every folder checked for shards. Losing the file only costs one whole
// reconciliation.
fs::path settled_record_path(const fs::path& root) { return root / "folders-settled"; }

// A change within the file system's clock tick of the last one can leave the time as it was: a stamp is
// only trusted once both times are older than one tick at the moment it is taken. A file system that keeps
// whole seconds (no nanoseconds in its times) ticks by the second or two; one that keeps nanoseconds moves
// with the kernel's coarse clock, a few milliseconds.
constexpr std::int64_t kCoarseTickNs = 2'000'000'000;
constexpr std::int64_t kFineTickNs = 50'000'000;

std::string stat_stamp(const char* name, const struct stat& st) {
  return std::string(name) + ' ' + std::to_string(st.st_dev) + ' ' + std::to_string(st.st_ino) + ' ' +
         std::to_string(st.st_size) + ' ' + std::to_string(st.st_mtim.tv_sec) + ' ' +
         std::to_string(st.st_mtim.tv_nsec) + '\n';
}

// The stamp of the folders and the index now, and whether both are old enough to be recorded (else how
// long until they are); nothing when the folder cannot be looked at. An absent index has a stamp of its own.
struct SettledStamp {
  std::string text;
  bool settled = false;
  std::int64_t unsettled_for_ns = 0;
};
std::optional<SettledStamp> settled_stamp(const fs::path& root) {
  struct stat dir {};
  if (::lstat((root / "conversations").c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode)) return std::nullopt;
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  SettledStamp stamp{stat_stamp("folders", dir), true, 0};
  const auto age = [&now, &stamp](const struct stat& st) {
    const std::int64_t tick = st.st_mtim.tv_nsec == 0 ? kCoarseTickNs : kFineTickNs;
    const std::int64_t age_ns = (static_cast<std::int64_t>(now.tv_sec) - st.st_mtim.tv_sec) * 1'000'000'000 +
                                (static_cast<std::int64_t>(now.tv_nsec) - st.st_mtim.tv_nsec);
    if (age_ns < tick) {
      stamp.settled = false;
      stamp.unsettled_for_ns = std::max(stamp.unsettled_for_ns, tick - age_ns);
    }
  };
  age(dir);
  struct stat index {};
  if (::stat(global_index_path(root).c_str(), &index) == 0) {
    stamp.text += stat_stamp("index", index);
    age(index);
  } else if (errno == ENOENT) {
    stamp.text += "index absent\n";
  } else {
    return std::nullopt;
  }
  return stamp;
}

bool recorded_settled(const fs::path& root, const std::optional<SettledStamp>& stamp) {
  return stamp && stamp->settled && read_file_bytes(settled_record_path(root)).value_or(std::string()) == stamp->text;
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
  // When no folder came or went and the index was not written since the last opening (or the last clean
  // stop) found both in step, neither the folders nor the index need reading: the reconciliation and the
  // shard check are skipped.
  const bool settled = recorded_settled(r, settled_stamp(r));
  if (!settled) {
    if (auto brought = store->bring_in_step(false); !brought) return fail(brought.error());
  }
  if (auto purged = purge_expired_cache_entries(r, clock); purged && *purged > 0)
    TLOG_INFO(kStoreLogTarget, "Cleaned up {} expired cache entries", *purged);
  TLOG_INFO(kStoreLogTarget, "File storage initialized at {} (session={})", quoted_path(r),
            store->session_id().substr(0, 8));
  return store;
}

Status FileStore::bring_in_step(bool wait_for_tick) {
  const fs::path& r = root();
  // Under the writer lock every opening of the root shares: another opening's conversation being made (its
  // folder before its entry, the entry appended in place) must not meet this rewrite of the index.
  auto guard = writer_mutex_->lock("file store lock poisoned");
  if (!guard) return fail(guard.error());
  const std::optional<SettledStamp> before = settled_stamp(r);
  std::optional<Result<std::vector<std::string>>> folders;
  bool in_step = false;
  if (auto reconciled = reconcile_index(&folders, &in_step); !reconciled)
    return fail(reconciled.error().to_error().context("Failed to reconcile conversation index"));
  // When the reconciliation made no listing, the merge makes its own; a folder that cannot be listed
  // skips the merge.
  if (!folders) folders = list_conversation_folders(r);
  const bool checked = *folders && merge_legacy_shards(r, **folders);
  if (!checked || !in_step) return {};
  // Recorded only when nothing changed meanwhile: the stamp taken after the work must be the one before.
  std::optional<SettledStamp> after = settled_stamp(r);
  if (wait_for_tick && after && !after->settled && after->unsettled_for_ns <= kFineTickNs) {
    std::this_thread::sleep_for(std::chrono::nanoseconds(after->unsettled_for_ns));
    after = settled_stamp(r);
  }
  if (after && after->settled && before && after->text == before->text) {
    if (auto written = write_atomic(settled_record_path(r), after->text); !written)
      TLOG_DEBUG(kStoreLogTarget, "Cannot record the settled conversation folders: {}", written.error().message());
  }
  return {};
}

Status FileStore::settle_at_stop() {
  if (recorded_settled(root(), settled_stamp(root()))) return {};
  // A folder made or an index written in the last moments may need the one tick to pass; an index the
  // reconciliation had to mend is found in step by a second pass.
  for (int pass = 0; pass < 2; ++pass) {
    if (auto brought = bring_in_step(true); !brought) return brought;
    if (recorded_settled(root(), settled_stamp(root()))) return {};
  }
  return {};
}

}  // namespace tarvo::storage::file_store
