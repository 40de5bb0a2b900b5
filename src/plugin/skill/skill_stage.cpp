/*
 * Installs a skill folder by copying it to a staging folder beside the target and renaming it into
 * place. The source is checked first, then a per-target claim is held from the cleanup of
 * leftovers to the last rename, so replacements of one folder within the process take turns. An
 * existing target is renamed to a backup, which is put back if the final rename fails and deleted
 * once it succeeds. Failures are returned as errors with a cause, apart from best-effort cleanup,
 * whose errors are dropped.
 */
#include "plugin/skill/skill_stage.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <system_error>

#include "plugin/skill/frontmatter.h"

namespace tarvo::plugin::skill {

namespace fs = std::filesystem;

namespace {

Error fs_error(const std::string& message, const std::error_code& ec) {
  return Error(message, Error(ec.message()));
}

// Process id and milliseconds since the epoch, so process 4321 at 1700000000000 gives
// "4321.1700000000000". The process id keeps two running processes apart; within one process the
// target claim does that. A clock set before the epoch counts as 0.
std::string stage_suffix() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return std::to_string(::getpid()) + "." + std::to_string(ms < 0 ? 0 : ms);
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

// Looks at the entry itself rather than through a link, so a dangling link also counts as present
// and is removed. Nothing there is a success.
Status remove_stale(const fs::path& path, const std::string& what) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return {};
  fs::remove_all(path, ec);
  if (ec) return fail(fs_error(what + " '" + path.string() + "'", ec));
  return {};
}

// The folders being replaced right now in this process. Two replacements of one folder would otherwise
// share staging and backup names within the same millisecond and could move each other's folders away.
class TargetClaims {
 public:
  // Gives the key back on every way out of the scope. The key must already have been acquired,
  // since the constructor does not wait; copying is disabled because a second copy would release
  // the key twice.
  class Claim {
   public:
    Claim(TargetClaims& owner, std::string key) : owner_(owner), key_(std::move(key)) {}
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    ~Claim() { owner_.release(key_); }

   private:
    TargetClaims& owner_;
    std::string key_;
  };

  // Blocks until no other replacement of `key` runs (the callers are blocking file work already).
  std::string acquire(std::string key) {
    std::unique_lock lock(mutex_);
    // The wait frees the mutex while it sleeps and tests again on each wake-up, so replacements of
    // other folders can come and go meanwhile.
    freed_.wait(lock, [&] { return !held_.contains(key); });
    held_.insert(key);
    return key;
  }

 private:
  void release(const std::string& key) {
    {
      std::lock_guard lock(mutex_);
      held_.erase(key);
    }
    // All waiters share one condition variable but may want different keys; waking just one could
    // pick a thread whose key is still held and leave the right one asleep.
    freed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable freed_;
  std::set<std::string> held_;
};

TargetClaims& target_claims() {
  // One instance for the whole process; claims do not hold back other processes.
  static TargetClaims claims;
  return claims;
}

std::string claim_key(const fs::path& skills_dir, const std::string& name) {
  std::error_code ec;
  // Different spellings of one folder, such as `skills` and `./skills`, must give the same key.
  // The weak form also accepts a folder that does not exist yet; if resolving fails, a purely
  // lexical absolute path is used.
  fs::path dir = fs::weakly_canonical(skills_dir, ec);
  if (ec) dir = fs::absolute(skills_dir, ec).lexically_normal();
  return (dir / name).string();
}

}  // namespace

Status reject_symlinks(const fs::path& path) {
  std::error_code ec;
  // The entry's own type is read, so a link is reported here and never followed by the recursion
  // below.
  const auto status = fs::symlink_status(path, ec);
  if (ec) return fail(fs_error("read metadata '" + path.string() + "'", ec));
  if (fs::is_symlink(status)) return fail("symlink is not allowed: " + path.string());
  if (!fs::is_directory(status)) return {};
  fs::directory_iterator it(path, ec);
  if (ec) return fail(fs_error("read dir '" + path.string() + "'", ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (auto st = reject_symlinks(it->path()); !st) return st;
  }
  if (ec) return fail(Error(ec.message()));
  return {};
}

Status copy_skill_tree(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  const auto status = fs::symlink_status(from, ec);
  if (ec) return fail(fs_error("read metadata '" + from.string() + "'", ec));
  // Links are refused again while copying, since the tree may have changed after the earlier
  // check.
  if (fs::is_symlink(status)) return fail("symlink is not allowed: " + from.string());
  if (fs::is_directory(status)) {
    fs::create_directories(to, ec);
    if (ec) return fail(fs_error("create dir '" + to.string() + "'", ec));
    fs::directory_iterator it(from, ec);
    if (ec) return fail(fs_error("read dir '" + from.string() + "'", ec));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (auto st = copy_skill_tree(it->path(), to / it->path().filename()); !st) return st;
    }
    if (ec) return fail(Error(ec.message()));
    return {};
  }
  if (fs::is_regular_file(status)) {
    fs::create_directories(to.parent_path(), ec);
    if (ec) return fail(fs_error("create parent dir '" + to.parent_path().string() + "'", ec));
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (ec) return fail(fs_error("copy file '" + from.string() + "' to '" + to.string() + "'", ec));
    return {};
  }
  return fail("unsupported filesystem entry: " + from.string());
}

Status stage_skill_directory(const fs::path& source, const fs::path& skills_dir, const std::string& name) {
  if (auto st = reject_symlinks(source); !st) return fail(st.error().context("reject symlink skill '" + name + "'"));
  if (auto st = validate_skill_folder(source); !st)
    return fail(st.error().context("validate skill '" + name + "'"));
  auto& claims = target_claims();
  TargetClaims::Claim claim(claims, claims.acquire(claim_key(skills_dir, name)));
  const std::string suffix = stage_suffix();
  // Staging and backup share the target's parent folder so that the moves can be plain renames,
  // which do not work across file systems.
  const fs::path staging = skills_dir / ("." + name + ".staging." + suffix);
  const fs::path backup = skills_dir / ("." + name + ".backup." + suffix);
  const fs::path target = skills_dir / name;
  if (auto st = remove_stale(staging, "remove stale staging"); !st) return st;
  if (auto st = remove_stale(backup, "remove stale backup"); !st) return st;
  if (auto st = copy_skill_tree(source, staging); !st) {
    remove_quietly(staging);
    return fail(st.error().context("stage skill directory"));
  }
  // The copy is what gets installed, so it has to pass by itself; the existing target has not been
  // touched yet.
  if (auto st = validate_skill_folder(staging); !st) {
    remove_quietly(staging);
    return fail(st.error().context("validate staged skill"));
  }
  std::error_code ec;
  const bool had_target = fs::exists(fs::symlink_status(target, ec));
  if (had_target) {
    fs::rename(target, backup, ec);
    if (ec) {
      remove_quietly(staging);
      return fail(fs_error("backup existing skill '" + target.string() + "'", ec));
    }
  }
  fs::rename(staging, target, ec);
  if (ec) {
    // Saved first because the restoring rename overwrites `ec`, and the caller should see why the
    // install failed.
    const std::error_code cause = ec;
    if (had_target) fs::rename(backup, target, ec);
    remove_quietly(staging);
    return fail(fs_error("install staged skill '" + target.string() + "'", cause));
  }
  if (had_target) remove_quietly(backup);
  return {};
}

}  // namespace tarvo::plugin::skill
