/*
 * Moves a fixed list of items from the data home into an archive folder inside it, once the claim
 * in the migration state is at least 24 hours old. cleanup_legacy_root decides from a state read
 * without the lock, moves each item by rename or, between volumes, by copy and delete, then takes
 * the state lock and adds its record to a fresh read. An item that cannot be moved is logged and
 * skipped, while a failed folder creation or state access ends the call with an error. The copy
 * helper also serves two public functions with opposite rules for existing files and links.
 */
#include "storage/migration_root_cleanup.h"

#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include <date/date.h>
#include <fmt/format.h>

#include "common/path_text.h"
#include "common/time_text.h"
#include "logging/logging.h"
#include "platform/files.h"
#include "storage/fs_checks.h"
#include "storage/migration_state.h"

namespace tarvo::storage {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "app_lib::storage::migration_root_cleanup";

// Paths relative to the data home; an item keeps its relative path inside the archive.
constexpr const char* kArchivedItems[] = {
    "index.json",
    "index.json.bak",
    "conversations",
    "audit",
    "api-data",
    "subagent_transcripts",
    "shared",
    "site-profiles",
    "screenshots",
    "config.json",
    "conversations.db",
    "comp_fairness_slides.json",
    "hr_analysis_report.json",
    "report_sections.json",
    "slides.json",
};

std::mutex& rename_mutex() {
  static std::mutex m;
  return m;
}
testing::RenameFn& rename_override() {
  static testing::RenameFn fn;
  return fn;
}

Status rename_path(const fs::path& from, const fs::path& to) {
  // The replacement is copied under the lock and called outside it, so it may take its time or set
  // another one without a deadlock.
  testing::RenameFn fn;
  {
    std::lock_guard<std::mutex> lock(rename_mutex());
    fn = rename_override();
  }
  if (fn) return fn(from, to);
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) return fail(io_error(ec));
  return {};
}

std::string join(const std::vector<std::string>& items) { return fmt::format("{}", fmt::join(items, ", ")); }

}  // namespace

namespace testing {
void set_root_cleanup_rename(RenameFn fn) {
  std::lock_guard<std::mutex> lock(rename_mutex());
  rename_override() = std::move(fn);
}
}  // namespace testing

namespace {

// `keep`: existing files stay and links are skipped; otherwise files are replaced and links copied as files.
Status copy_tree(const fs::path& source, const fs::path& target, bool keep) {
  std::error_code ec;
  // A folder that already exists is no error, so the copy merges into it.
  fs::create_directories(target, ec);
  if (ec) return fail(io_error(ec));
  fs::directory_iterator it(source, ec);
  if (ec) return fail(io_error(ec));
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return fail(io_error(ec));
    // The entry's own kind, with links not followed: a link to a folder is not descended into, so
    // one pointing back up the tree cannot make the recursion endless.
    fs::file_status st = it->symlink_status(ec);
    if (ec) return fail(io_error(ec));
    if (keep && fs::is_symlink(st)) continue;
    const fs::path to = target / it->path().filename();
    if (fs::is_directory(st)) {
      // The first error ends the whole copy; what was copied up to then stays in the target.
      if (auto r = copy_tree(it->path(), to, keep); !r) return r;
      continue;
    }
    if (keep && fs::exists(fs::symlink_status(to, ec))) continue;
    fs::copy_file(it->path(), to, keep ? fs::copy_options::none : fs::copy_options::overwrite_existing, ec);
    if (ec) return fail(io_error(ec));
  }
  // A failed increment turns the iterator into the end and so leaves the loop before the check
  // inside it; its error is caught here.
  if (ec) return fail(io_error(ec));
  return {};
}

}  // namespace

Status copy_dir_all(const fs::path& source, const fs::path& target) {
  return copy_tree(source, target, false);
}

Status copy_dir_recursive(const fs::path& source, const fs::path& target) {
  return copy_tree(source, target, true);
}

Result<bool> cleanup_legacy_root(const fs::path& data_home, const fs::path& state_file) {
  return cleanup_legacy_root(data_home, state_file, std::chrono::system_clock::now());
}

Result<bool> cleanup_legacy_root(const fs::path& data_home, const fs::path& state_file,
                                 std::chrono::system_clock::time_point now) {
  auto state = read_migration_state(state_file);
  if (!state) return fail(state.error());
  const auto& migrations = (*state)["migrations"];
  // The record's presence alone settles it, whatever it contains.
  if (migrations.contains("legacyRootArchived")) return false;
  auto claim = migrations.find("legacyRootClaim");
  if (claim == migrations.end()) return false;

  // The claimant is only used in a log line and may stay empty, but without a readable time the
  // age of the claim is unknown and nothing is moved.
  std::string claimed_by;
  std::optional<UtcTime> claimed_at;
  if (claim->is_object()) {
    auto by = claim->find("claimedBy");
    if (by != claim->end() && by->is_string()) claimed_by = by->get<std::string>();
    auto at = claim->find("claimedAt");
    if (at != claim->end() && at->is_string()) {
      if (auto parsed = parse_rfc3339(at->get<std::string>())) claimed_at = *parsed;
    }
  }
  if (!claimed_at) {
    TLOG_WARN(kTarget, "[root-cleanup] legacyRootClaim missing/unparseable claimedAt \u2014 skip");
    return false;
  }
  const std::string claim_text = format_rfc3339(*claimed_at);
  // A claim made at 10:00 is still in its grace period at 09:59 the next day and out of it at
  // 10:00. A claim time in the future gives a negative age and counts as within it too.
  if (now - *claimed_at < std::chrono::hours(24)) {
    TLOG_INFO(kTarget, "[root-cleanup] within 24h grace of claim at {} \u2014 skip", claim_text);
    return false;
  }

  // Named after the claim and not after the current time, so a run repeated after an error uses
  // the same folder. The fraction is cut off first, as it would otherwise appear in the name:
  // 10:05:07.9 ends in "T100507Z".
  const std::string archive_name =
      ".archived-legacy-" +
      date::format("%Y%m%dT%H%M%SZ", std::chrono::floor<std::chrono::seconds>(*claimed_at));
  const fs::path archive = data_home / archive_name;
  std::vector<std::string> moved;
  std::vector<std::string> skipped;
  for (const char* item : kArchivedItems) {
    const fs::path source = data_home / item;
    std::error_code ec;
    // Looks at the link itself, so a dangling link counts as present and is moved as well.
    if (!fs::exists(fs::symlink_status(source, ec))) {
      skipped.push_back(std::string(item) + " (absent)");
      continue;
    }
    // Made only for the first item found, so a run without any leaves no empty folder behind.
    if (!exists_following(archive)) {
      fs::create_directories(archive, ec);
      if (ec) return fail(io_error(ec));
    }
    const fs::path target = archive / item;
    // The items listed are single names, whose parent is the archive itself; an item with a folder
    // in its path would need that folder made here.
    if (!exists_following(target.parent_path())) {
      fs::create_directories(target.parent_path(), ec);
      if (ec) return fail(io_error(ec));
    }
    Status renamed = rename_path(source, target);
    if (renamed) {
      moved.emplace_back(item);
      continue;
    }
    // A rename cannot cross volumes. That failure, in its POSIX or its Windows form, leads to copy
    // and delete; after any other the item stays where it is.
    if (platform::is_cross_device(renamed.error()) ||
        platform::windows_error_code(renamed.error().os_code().value_or(0)) ==
            platform::kWindowsNotSameDevice) {
      Status copied;
      fs::file_status st = fs::symlink_status(source, ec);
      if (fs::is_directory(st)) {
        copied = copy_dir_all(source, target);
        // The source goes only after the whole copy succeeded. If removing it fails, the item is
        // listed as skipped although its copy is in the archive.
        if (copied) copied = platform::remove_tree(source);
      } else {
        fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
        if (ec)
          copied = fail(io_error(ec));
        else if (!fs::remove(source, ec) && ec)
          copied = fail(io_error(ec));
      }
      if (copied) {
        moved.emplace_back(item);
      } else {
        TLOG_WARN(kTarget, "[root-cleanup] EXDEV copy fallback failed for {}: {} (rename err: {})", item,
                  copied.error().full_text(), renamed.error().full_text());
        skipped.push_back(std::string(item) + " (copy fallback failed)");
      }
      continue;
    }
    TLOG_WARN(kTarget, "[root-cleanup] rename failed for {}: {}", item, renamed.error().full_text());
    skipped.push_back(std::string(item) + " (rename failed)");
  }

  if (moved.empty()) {
    TLOG_INFO(kTarget, "[root-cleanup] claim={}, claimedAt={}, nothing to archive (root already clean)",
              claimed_by, claim_text);
  } else {
    TLOG_INFO(kTarget, "[root-cleanup] archived {} item(s) -> {}: {}", moved.size(), quoted_path(archive),
              join(moved));
    if (!skipped.empty()) TLOG_INFO(kTarget, "[root-cleanup] skipped: {}", join(skipped));
  }

  // Others may have written the state while the items were moved, so it is read again under the
  // lock; writing back the first copy would lose their changes. The record is also added when
  // nothing was moved, so the next call returns at the legacyRootArchived check.
  auto guard = migration_state_lock().lock(kPoisonedLockText);
  if (!guard) return fail(guard.error());
  auto fresh = read_migration_state(state_file);
  if (!fresh) return fail(fresh.error());
  (*fresh)["migrations"]["legacyRootArchived"] = nlohmann::json{
      {"archivedAt", format_rfc3339(now)},
      {"archiveDir", archive_name},
      {"movedItems", moved},
  };
  if (auto st = write_migration_state(state_file, *fresh); !st) return fail(st.error());
  return !moved.empty();
}

}  // namespace tarvo::storage
