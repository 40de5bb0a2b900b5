/*
 * Brings data from older layouts into the data home and deletes archived roots that have passed
 * their age limit. The copy of the old application folder is guarded by the file .migrated, the
 * conversation copy and the shard merge each by a flag in state.json. Each guard is written after
 * its work has succeeded, so a failed migration is tried again at the next start. The shard merge
 * belongs after both copies: once its flag is set, conversations that arrive later are not merged.
 * The copying steps leave the old folder in place.
 */
#include "desktop_host/startup_migrations.h"

#include <array>
#include <string>
#include <utility>

#include "common/path_text.h"
#include "logging/logging.h"
#include "platform/files.h"
#include "storage/file_store/legacy_shards.h"
#include "storage/fs_atomic.h"
#include "storage/fs_checks.h"
#include "storage/migration_root_cleanup.h"
#include "storage/migration_state.h"

namespace tarvo::desktop_host {

namespace fs = std::filesystem;

namespace {

constexpr const char* kCleanupTarget = "app_lib::root_cleanup";
constexpr const char* kMigrationTarget = "app_lib::migration";
// The store's own mode for key files: the copied master key must not stay readable by others.
constexpr platform::FileAttributes kKeyFileMode = 0600;

struct CopyRow {
  const char* source;
  const char* target;
};

// Rows are worked from top to bottom, and the order matters for the last two: both lead to
// crypto/master.key, and a file is not copied over an existing target, so master.key wins over
// .zuvon-key when both exist.
constexpr std::array<CopyRow, 16> kCopyTable{{
    {"config.json", "config.json"},
    {"index.json", "index.json"},
    {"conversations", "conversations"},
    {"shared", "shared"},
    {"project_memories", "project_memories"},
    {"audit", "audit"},
    {"permissions.json", "permissions.json"},
    {"mcp_servers.json", "mcp_servers.json"},
    {"agent_invocations.json", "agent_invocations.json"},
    {"subagent_transcripts", "subagent_transcripts"},
    {"custom_plugins", "skills"},
    {"api-data", "api-data"},
    {"screenshots", "screenshots"},
    {"site-profiles", "site-profiles"},
    {"master.key", "crypto/master.key"},
    {".zuvon-key", "crypto/master.key"},
}};

Status create_home(const fs::path& data_home) {
  std::error_code ec;
  fs::create_directories(data_home, ec);
  if (ec) return fail(storage::io_error(ec));
  return {};
}

// Answers -1 as soon as a character is not a digit. The caller must make sure that at + count lies
// within the text, since no bounds are checked here.
int digits(std::string_view text, std::size_t at, std::size_t count) {
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

fs::path state_file(const fs::path& data_home) { return data_home / "state.json"; }

// A missing flag, or one that is not a boolean, reads as false, so the migration runs. An
// unreadable state file is an error instead, which stops the caller before it touches data.
Result<bool> flag_set(const fs::path& data_home, const char* key) {
  auto state = storage::read_migration_state(state_file(data_home));
  if (!state) return fail(state.error());
  const auto& migrations = (*state)["migrations"];
  auto it = migrations.find(key);
  return it != migrations.end() && it->is_boolean() && it->get<bool>();
}

// Read again under the lock, so members written meanwhile by other migrations survive.
Status mark_flag(const fs::path& data_home, const char* key) {
  // The guard is held until the write is done, so read, change and write form one step for others
  // that take this lock. If locking fails the flag stays unset and the migration is due again.
  auto guard = storage::migration_state_lock().lock(storage::kPoisonedLockText);
  if (!guard) return fail(guard.error());
  auto state = storage::read_migration_state(state_file(data_home));
  if (!state) return fail(state.error());
  (*state)["migrations"][key] = true;
  return storage::write_migration_state(state_file(data_home), *state);
}

// Calls `visit` for every entry of `dir` that is a folder and not a link; an absent folder visits nothing.
template <class Visit>
Status for_each_real_folder(const fs::path& dir, Visit visit) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(dir, ec))) return {};
  fs::directory_iterator it(dir, ec);
  if (ec) return fail(storage::io_error(ec));
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return fail(storage::io_error(ec));
    // symlink_status looks at the entry itself, so a link to a folder is skipped and the visit is
    // not led to data outside this directory.
    const fs::file_status st = it->symlink_status(ec);
    if (ec) return fail(storage::io_error(ec));
    if (!fs::is_directory(st)) continue;
    if (auto s = visit(it->path()); !s) return s;
  }
  // A failed increment turns the iterator into the end iterator and so leaves the loop; its error
  // would go unnoticed without this check.
  if (ec) return fail(storage::io_error(ec));
  return {};
}

Status write_marker(const fs::path& data_home) {
  return storage::write_atomic(data_home / ".migrated", std::string_view("1"));
}

}  // namespace

// Accepts exactly the form 20240131T235959Z: sixteen characters, with T at index 8 and Z at index
// 15, read as UTC.
std::optional<std::chrono::system_clock::time_point> parse_archive_time(std::string_view text) {
  if (text.size() != 16 || text[8] != 'T' || text[15] != 'Z') return std::nullopt;
  const int y = digits(text, 0, 4), mo = digits(text, 4, 2), d = digits(text, 6, 2);
  const int h = digits(text, 9, 2), mi = digits(text, 11, 2), s = digits(text, 13, 2);
  if (y < 0 || mo < 0 || d < 0 || h < 0 || mi < 0 || s < 0) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(mo)),
                                        std::chrono::day(static_cast<unsigned>(d))};
  // ok() refuses dates the calendar lacks, such as 20230229. Second 60 is let through for leap
  // seconds and comes out as the first second of the next minute.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 60) return std::nullopt;
  return std::chrono::sys_days(ymd) + std::chrono::hours(h) + std::chrono::minutes(mi) +
         std::chrono::seconds(s);
}

Status cleanup_archived_legacy_roots(const fs::path& data_home) {
  return cleanup_archived_legacy_roots(data_home, std::chrono::system_clock::now());
}

// The age comes from the time in the entry's name, not from the file system. A name that cannot be
// parsed or a tree that cannot be removed is logged and passed over, and a walk that breaks off
// still answers success; only failing to open the data home is an error, and an absent one is not.
Status cleanup_archived_legacy_roots(const fs::path& data_home, std::chrono::system_clock::time_point now) {
  std::error_code ec;
  fs::directory_iterator it(data_home, ec);
  if (ec == std::errc::no_such_file_or_directory) return {};
  if (ec) return fail(storage::io_error(ec));
  const std::string_view prefix = kArchivePrefix;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (name.size() < prefix.size() || !name.starts_with(prefix)) continue;
    const auto stamp = parse_archive_time(std::string_view(name).substr(prefix.size()));
    if (!stamp) {
      TLOG_WARN(kCleanupTarget, "[root-cleanup] unparseable archive dir name {}, skip", name);
      continue;
    }
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - *stamp);
    // An archive exactly as old as the limit is deleted. A stamp in the future gives a negative
    // age, so that archive is kept.
    if (age < kArchiveMaxAge) continue;
    // 86'400 seconds make a day and the division drops the remainder: 3'067'200 seconds, or 35.5
    // days, are logged as 35.
    TLOG_INFO(kCleanupTarget, "[root-cleanup] deleting expired archive {} (age={}d)", it->path().string(),
              age.count() / 86'400);
    if (auto removed = platform::remove_tree(it->path()); !removed)
      TLOG_WARN(kCleanupTarget, "[root-cleanup] failed to remove {}: {}", it->path().string(),
                removed.error().full_text());
  }
  return {};
}

Status migrate_legacy_app_data(const fs::path& legacy_dir, const fs::path& data_home) {
  if (auto s = create_home(data_home); !s) return s;
  std::error_code ec;
  if (fs::exists(data_home / ".migrated", ec)) return {};
  // With nothing to copy the marker is written all the same, so an old folder that appears
  // afterwards is not picked up.
  if (!fs::exists(legacy_dir, ec)) return write_marker(data_home);
  TLOG_INFO(kMigrationTarget, "[migration] {} -> {}", quoted_path(legacy_dir), quoted_path(data_home));
  for (const auto& row : kCopyTable) {
    const fs::path source = legacy_dir / row.source;
    const fs::path target = data_home / row.target;
    const fs::file_status st = fs::status(source, ec);
    // A source that is absent or cannot be examined is skipped, since an old folder need not hold
    // every entry; failures while copying do end the migration.
    if (ec || !fs::exists(st)) continue;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return fail(storage::io_error(ec));
    if (fs::is_directory(st)) {
      if (auto s = storage::copy_dir_recursive(source, target); !s) return s;
    } else {
      // A file already in the data home is kept. symlink_status makes a dangling link count as
      // present too, so nothing is written through it.
      if (fs::exists(fs::symlink_status(target, ec))) continue;
      fs::copy_file(source, target, ec);
      if (ec) return fail(storage::io_error(ec));
      if (std::string_view(row.target) == "crypto/master.key") {
        fs::permissions(target, static_cast<fs::perms>(kKeyFileMode), fs::perm_options::replace, ec);
        if (ec) return fail(storage::io_error(ec));
      }
    }
    TLOG_INFO(kMigrationTarget, "[migration] {} -> {}", row.source, row.target);
  }
  // Reached only when no row failed. After an earlier failure the next start walks the table again
  // and skips single files that are already there.
  if (auto s = write_marker(data_home); !s) return s;
  TLOG_INFO(kMigrationTarget, "[migration] done");
  return {};
}

// Has its own flag, so it also runs for a data home that already carries the .migrated marker.
Status migrate_legacy_conversations(const fs::path& legacy_dir, const fs::path& data_home) {
  if (auto s = create_home(data_home); !s) return s;
  auto done = flag_set(data_home, "legacyConversations");
  if (!done) return fail(done.error());
  if (*done) return {};
  const fs::path target = data_home / "conversations";
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return fail(storage::io_error(ec));
  auto copied = for_each_real_folder(legacy_dir / "conversations", [&](const fs::path& entry) -> Status {
    const fs::path destination = target / entry.filename();
    std::error_code e;
    // Conversations are matched by folder name and not merged: when the data home already has that
    // name, its own folder stays as it is.
    if (fs::exists(fs::symlink_status(destination, e))) return {};
    if (auto s = storage::copy_dir_recursive(entry, destination); !s) return s;
    TLOG_INFO(kMigrationTarget, "[migration] legacy conversation -> {}", quoted_path(destination));
    return {};
  });
  // One failed copy ends the walk and leaves the flag unset. An absent old folder counts as
  // success, so the flag is set then as well.
  if (!copied) return copied;
  return mark_flag(data_home, "legacyConversations");
}

Status migrate_message_shards(const fs::path& data_home) {
  if (auto s = create_home(data_home); !s) return s;
  auto done = flag_set(data_home, "messageShardsToSingleFile");
  if (!done) return fail(done.error());
  if (*done) return {};
  auto merged = for_each_real_folder(data_home / "conversations", [&](const fs::path& entry) -> Status {
    // The folder's name is what the file store receives to identify the conversation, so each real
    // folder under conversations is treated as one.
    auto r = storage::file_store::migrate_message_shards_to_single_file(data_home, entry.filename().string());
    if (!r) return fail(r.error().to_error());
    return {};
  });
  if (!merged) return merged;
  // Set only after every conversation went through; after a failure the next start goes over all
  // the folders again, including those already merged.
  return mark_flag(data_home, "messageShardsToSingleFile");
}

}  // namespace tarvo::desktop_host
