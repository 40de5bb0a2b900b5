/*
 * Hands the contents of a shared data home over to one account's folder. migrate_user_scope copies
 * listed items and skills, leaves the sources in place and records the claim last, so that other
 * accounts skip the copy afterwards. It runs under a process-wide mutex and checks the claim again
 * under the state file's lock. migrate_turn_stages looks at no claim and moves its files, so the
 * first account to call it gets them.
 */
#include "storage/migration_user_scope.h"

#include <unistd.h>

#include <chrono>
#include <mutex>
#include <system_error>

#include "common/path_text.h"
#include "common/time_text.h"
#include "logging/log_account.h"
#include "logging/logging.h"
#include "platform/files.h"
#include "storage/fs_checks.h"
#include "storage/migration_state.h"

namespace tarvo::storage {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "app_lib::storage::migration_user_scope";

// Names directly below the data home, files and folders mixed; each goes to the same name below
// the user root. "skills" is handled apart because its entries are picked one by one.
constexpr const char* kLegacyItems[] = {
    "index.json",
    "conversations",
    "shared",
    "audit",
    "mcp_servers.json",
    "permissions.json",
    "agent_invocations.json",
    "subagent_transcripts",
    "schedules",
    "project_memories",
    "api-data",
    "screenshots",
    "site-profiles",
};

// With copy_options::none an existing target is reported as file_exists and left unchanged. That
// counts as success, so a file that appears between the caller's check and this copy does not fail
// the migration.
Status copy_file_new(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  fs::copy_file(source, target, fs::copy_options::none, ec);
  if (ec && ec != std::errc::file_exists) return fail(io_error(ec));
  return {};
}

std::mutex& user_scope_migration_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

// Merges two trees: a subfolder present on both sides is entered and completed, not skipped as a
// whole.
Status copy_dir_skip_existing(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return fail(io_error(ec));
  fs::directory_iterator it(source, ec);
  if (ec) return fail(io_error(ec));
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return fail(io_error(ec));
    const fs::path from = it->path();
    const fs::path to = target / from.filename();
    // symlink_status looks at the entry itself. With status() a link to a folder would count as
    // that folder, and one pointing to its own parent would recurse until the path fails.
    fs::file_status st = it->symlink_status(ec);
    if (ec) return fail(io_error(ec));
    if (fs::is_symlink(st)) continue;
    if (fs::is_directory(st)) {
      if (auto r = copy_dir_skip_existing(from, to); !r) return r;
      continue;
    }
    if (occupied(to)) continue;
    if (auto r = copy_file_new(from, to); !r) return r;
  }
  // A failed increment turns the iterator into the end iterator, so the loop just stops; this
  // check tells an error from a finished listing.
  if (ec) return fail(io_error(ec));
  return {};
}

Status migrate_user_scope(const fs::path& data_home, const fs::path& user_root, const std::string& name,
                          const fs::path& state_file) {
  if (!exists_following(data_home / "index.json") && !exists_following(data_home / "conversations"))
    return {};

  // Two activations in one process never copy at the same time.
  std::lock_guard<std::mutex> serial(user_scope_migration_mutex());

  // A first look without the state lock: a recorded claimant, also this account itself, ends the
  // call before anything is copied.
  auto state = read_migration_state(state_file);
  if (!state) return fail(state.error());
  {
    const auto& migrations = (*state)["migrations"];
    auto claim = migrations.find("legacyRootClaim");
    if (claim != migrations.end() && claim->is_object()) {
      auto by = claim->find("claimedBy");
      if (by != claim->end() && by->is_string()) {
        const std::string claimant = by->get<std::string>();
        if (claimant != name) {
          // The line names two accounts: neither may hand it out to the other.
          logging::LogAccountEntry neither(
              std::make_shared<const std::string>(std::string(logging::kSigningInLogAccount)));
          TLOG_INFO(kTarget,
                    "[migration:user-scope] legacy root already claimed by {}, skip auto migration for {}",
                    claimant, name);
        }
        return {};
      }
    }
  }

  std::error_code ec;
  fs::create_directories(user_root, ec);
  if (ec) return fail(io_error(ec));

  for (const char* item : kLegacyItems) {
    const fs::path source = data_home / item;
    const fs::path target = user_root / item;
    if (!exists_following(source)) continue;
    if (occupied(target)) continue;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return fail(io_error(ec));
    if (is_dir_following(source)) {
      if (auto r = copy_dir_skip_existing(source, target); !r) return r;
    } else if (auto r = copy_file_new(source, target); !r) {
      return r;
    }
  }

  const fs::path legacy_skills = data_home / "skills";
  if (is_dir_following(legacy_skills)) {
    const fs::path user_skills = user_root / "skills";
    fs::create_directories(user_skills, ec);
    if (ec) return fail(io_error(ec));
    fs::directory_iterator it(legacy_skills, ec);
    if (ec) return fail(io_error(ec));
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      // A folder such as "writer" is copied, a plain file "notes.txt" is not, and of the names
      // starting with an underscore only "_drafts" is.
      const std::string entry_name = it->path().filename().string();
      bool copy = false;
      if (entry_name == "_drafts")
        copy = true;
      else if (!entry_name.empty() && entry_name[0] == '_')
        copy = false;
      else
        copy = is_dir_following(it->path());
      if (!copy) continue;
      const fs::path target = user_skills / entry_name;
      if (occupied(target)) continue;
      if (auto r = copy_dir_skip_existing(it->path(), target); !r) return r;
    }
  }

  // The state lock is taken only now, so the long copy does not hold up others who need it. The
  // document must be read again: writing back the earlier one would drop what others stored
  // meanwhile. The user-scope mutex is still held, so code holding this lock must not wait for
  // that mutex.
  auto guard = migration_state_lock().lock(kPoisonedLockText);
  if (!guard) return fail(guard.error());
  auto fresh = read_migration_state(state_file);
  if (!fresh) return fail(fresh.error());
  auto& migrations = (*fresh)["migrations"];
  auto existing = migrations.find("legacyRootClaim");
  if (existing != migrations.end() && existing->is_object()) {
    auto by = existing->find("claimedBy");
    // Another account claimed the root while we copied: its claim stands.
    if (by != existing->end() && by->is_string() && by->get<std::string>() != name) return {};
  }
  // Reached with no usable claim or with this account's own. A failed copy has returned before
  // this point without a claim, so a later call tries again.
  migrations["legacyRootClaim"] = nlohmann::json{
      {"claimedAt", format_rfc3339(std::chrono::system_clock::now())},
      {"claimedBy", name},
  };
  return write_migration_state(state_file, *fresh);
}

Status migrate_turn_stages(const fs::path& data_home, const fs::path& user_root) {
  const fs::path legacy = data_home / "turn_stages";
  if (!is_dir_following(legacy)) return {};
  const fs::path target_dir = user_root / "turn_stages";
  std::error_code ec;
  fs::create_directories(target_dir, ec);
  if (ec) return fail(io_error(ec));
  fs::directory_iterator it(legacy, ec);
  if (ec) return fail(io_error(ec));
  int moved = 0;
  int skipped = 0;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    // A separate error code keeps one unreadable entry from ending the loop. Links and subfolders
    // are passed over too, and the legacy folder then stays because it is not empty.
    std::error_code st_ec;
    fs::file_status st = it->symlink_status(st_ec);
    if (st_ec || !fs::is_regular_file(st)) continue;
    const fs::path source = it->path();
    if (source.filename().empty()) continue;
    const fs::path target = target_dir / source.filename();
    std::error_code ignored;
    if (occupied(target)) {
      fs::remove(source, ignored);
      ++skipped;
      continue;
    }
    std::error_code rn_ec;
    fs::rename(source, target, rn_ec);
    // A rename fails across file systems, for instance, where copying and then deleting still
    // works. The source is deleted only after a successful copy; a failed one is logged and the
    // loop goes on.
    if (rn_ec) {
      std::error_code cp_ec;
      fs::copy_file(source, target, fs::copy_options::none, cp_ec);
      if (cp_ec) {
        TLOG_WARN(kTarget, "[migration:turn-stages] copy failed for {}: {}; leaving in legacy dir",
                  quoted_path(source), io_error(cp_ec).full_text());
        continue;
      }
      fs::remove(source, ignored);
    }
    ++moved;
  }
  ::rmdir(legacy.c_str());  // only succeeds when empty; never removes a link
  if (moved != 0 || skipped != 0)
    TLOG_INFO(kTarget, "[migration:turn-stages] {} -> {} (moved={}, skipped={})", quoted_path(legacy),
              quoted_path(target_dir), moved, skipped);
  return {};
}

}  // namespace tarvo::storage
