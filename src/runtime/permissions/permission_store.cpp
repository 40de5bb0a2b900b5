/*
 * Keeps permission rules in three scopes, two of them backed by files, and answers permission
 * queries from them. The constructor loads the files and compares the workspace file's SHA-256
 * with the recorded digest to decide how much of its content to keep. A write changes one scope
 * under its exclusive lock, releases it, then goes through flush, which copies and renders the
 * set, moves an earlier file aside where needed, writes, and for the workspace records the new
 * digest. The flush mutex is held for that whole sequence, the set's lock only while copying, so
 * queries can run during file I/O.
 */
#include "runtime/permissions/permission_store.h"

#include <chrono>
#include <ctime>
#include <fstream>
#include <iterator>
#include <system_error>

#include <fmt/format.h>

#include "common/json.h"
#include "common/sha256.h"
#include "logging/logging.h"
#include "storage/fs_atomic.h"

namespace tarvo::runtime::permissions {

namespace {

constexpr const char* kLogTarget = "app_lib::runtime::store::permission_store";

// Digest files are read, changed and written back whole: one writer at a time in the process.
std::mutex& digest_file_mutex() {
  // A function-local static is built once, on first use, even when threads race. Being
  // process-wide rather than a member, it also covers two stores that share one digest file.
  static std::mutex m;
  return m;
}

// "20260102T030405Z"
std::string utc_stamp() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  // gmtime_r fills the caller's tm, whereas gmtime uses a shared static buffer that flushes of
  // different scopes on different threads could overwrite.
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

// Deny and AlwaysDeny content only: what an untrusted workspace file may contribute.
PermissionRuleSet deny_content(const PermissionRuleSet& set) {
  // Starts empty and copies in only refusing rules and refusing legacy entries, so path allow
  // rules and additional working directories are dropped as well.
  PermissionRuleSet out;
  for (const auto& rule : set.rules)
    if (!decision_permits(rule.decision)) out.rules.push_back(rule);
  for (const auto& [key, decision] : set.legacy)
    if (!decision_permits(decision)) out.legacy.emplace(key, decision);
  return out;
}

// Moves `file` to file + suffix + "-" + stamp (another "-N" when that name is taken). A missing file is
// no failure: nothing is left to keep.
Status set_aside(const std::filesystem::path& file, const std::string& suffix) {
  std::error_code ec;
  // symlink_status looks at the link itself, so a dangling link still counts as present, and the
  // rename below moves the link rather than what it points to.
  if (!std::filesystem::exists(std::filesystem::symlink_status(file, ec))) return {};
  std::filesystem::path target = file;
  // path's += appends raw text without a separator, so the kept file stays in the same folder and
  // the rename needs no copy across file systems.
  target += suffix + "-" + utc_stamp();
  // The stamp has whole-second resolution, so two moves within a second would collide, and rename
  // would replace the earlier kept file. Example: when
  // "permissions.json.untrusted-20260102T030405Z" exists, the next candidate ends in "Z-2", then
  // "Z-3".
  for (int n = 2; std::filesystem::exists(std::filesystem::symlink_status(target, ec)); ++n) {
    target = file;
    target += suffix + "-" + utc_stamp() + "-" + std::to_string(n);
  }
  std::filesystem::rename(file, target, ec);
  if (ec) return fail(Error::os("failed to move " + file.string() + " aside: " + ec.message(), ec.value()));
  TLOG_WARN(kLogTarget, "[PermissionStore] Kept the previous permission file as {} before replacing it",
            target.string());
  return {};
}

// One scope's file read at start; an unreadable one counts as empty and is set aside at the first flush.
LoadedPermissionFile load_scope_file(const std::filesystem::path& file, RuleSource source,
                                     std::string_view scope_name, std::optional<std::string>& set_aside_suffix) {
  LoadedPermissionFile loaded = load_permission_file(file, source);
  if (loaded.form == PermissionFileForm::Unreadable) {
    TLOG_WARN(kLogTarget, "[PermissionStore] Unreadable {} permission file {} is treated as empty", scope_name,
              file.string());
    // The suffix doubles as a flag: while it is set, flush has to move the old file away before
    // writing.
    set_aside_suffix = ".unreadable";
  }
  return loaded;
}

}  // namespace

std::filesystem::path permission_digests_file(const std::filesystem::path& user_root) {
  return user_root / kPermissionDigestsFileName;
}

std::string permission_digest_key(const std::filesystem::path& file) {
  std::error_code ec;
  // Resolves links and dot segments in the part of the path that exists, so different spellings of
  // one file give one key. Recording and the check at load both go through here; a change on one
  // side only would make every stored digest miss.
  auto canonical = std::filesystem::weakly_canonical(std::filesystem::absolute(file, ec), ec);
  // Fallback without file system lookups: "/a/b/../c" becomes "/a/c", but links stay unresolved.
  if (ec) return std::filesystem::absolute(file).lexically_normal().string();
  return canonical.string();
}

std::map<std::string, std::string> load_permission_digests(const std::filesystem::path& digest_file) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(digest_file, ec)) return out;
  std::ifstream in(digest_file, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto parsed = parse_json(text);
  // Text that doesn't parse gives the same empty map as a missing file. No workspace file then
  // matches a digest, and the next record_permission_digest writes a file holding just its own
  // entry.
  if (!parsed || !parsed->is_object()) return out;
  for (auto it = parsed->begin(); it != parsed->end(); ++it)
    if (it.value().is_string()) out.emplace(it.key(), it.value().get<std::string>());
  return out;
}

Status record_permission_digest(const std::filesystem::path& digest_file, const std::filesystem::path& file,
                                std::string_view bytes) {
  // Held from the read to the write. Without it, two recorders could start from the same old map
  // and the later write would drop the other's entry.
  std::lock_guard lock(digest_file_mutex());
  auto digests = load_permission_digests(digest_file);
  digests[permission_digest_key(file)] = sha256_hex(bytes);
  nlohmann::json o = nlohmann::json::object();
  for (const auto& [key, hex] : digests) o[key] = hex;
  std::error_code ec;
  // The error code is deliberately not returned: when the folder could not be made, the write
  // below is what reports failure.
  if (digest_file.has_parent_path()) std::filesystem::create_directories(digest_file.parent_path(), ec);
  return storage::write_atomic(digest_file, to_json_pretty(o));
}

PermissionStore::PermissionStore(std::optional<std::filesystem::path> workspace_file,
                                 std::optional<std::filesystem::path> user_file,
                                 std::optional<std::filesystem::path> digest_file)
    : digest_file_(std::move(digest_file)) {
  // Has to run before user_file is moved into user_.file further down. An explicit digest_file
  // wins over this default.
  if (!digest_file_ && user_file) digest_file_ = user_file->parent_path() / kPermissionDigestsFileName;

  if (user_file) user_.set = load_scope_file(*user_file, RuleSource::User, "user", user_.set_aside_suffix).set;
  user_.file = std::move(user_file);

  if (workspace_file) {
    LoadedPermissionFile loaded =
        load_scope_file(*workspace_file, RuleSource::Workspace, "workspace", workspace_.set_aside_suffix);
    // Missing and unreadable files skip the digest check and leave workspace_trust_ at NoFile;
    // their set is whatever the loader returned.
    if (loaded.form != PermissionFileForm::Unreadable && loaded.form != PermissionFileForm::Missing) {
      bool trusted = false;
      if (digest_file_) {
        const auto digests = load_permission_digests(*digest_file_);
        auto it = digests.find(permission_digest_key(*workspace_file));
        // Hashes the bytes the loader returned instead of reading the file again, so a change on
        // disk in between can't pair one content with another's digest. No digest file, no entry
        // for this path, or a different hash all count as no match.
        trusted = it != digests.end() && it->second == sha256_hex(loaded.bytes);
      }
      workspace_trust_ = trusted ? WorkspaceFileTrust::Trusted : WorkspaceFileTrust::Untrusted;
      if (!trusted) {
        // Content written by someone else (a cloned or unpacked folder) may grant only refusals.
        TLOG_WARN(
            kLogTarget,
            "[PermissionStore] Workspace permission file {} was not written by this system; only its deny "
            "rules are honoured",
            workspace_file->string());
        loaded.set = deny_content(loaded.set);
        // The full content exists only on disk from here on, since the set in memory has lost its
        // allow part. The first flush must therefore move the file away instead of overwriting it.
        workspace_.set_aside_suffix = ".untrusted";
      }
    }
    workspace_.set = std::move(loaded.set);
  }
  workspace_.file = std::move(workspace_file);
}

PermissionStore::Scope& PermissionStore::scope(RuleSource source) {
  // Any source other than Session or Workspace lands in the user scope, so a new RuleSource value
  // would silently share it unless it is handled in both overloads.
  return source == RuleSource::Session ? session_ : source == RuleSource::Workspace ? workspace_ : user_;
}
const PermissionStore::Scope& PermissionStore::scope(RuleSource source) const {
  return source == RuleSource::Session ? session_ : source == RuleSource::Workspace ? workspace_ : user_;
}

void PermissionStore::add_rule(RuleSource destination, PermissionRule rule) {
  // The destination overrides whatever source the caller filled in, so a stored rule's source
  // agrees with the scope holding it.
  rule.source = destination;
  {
    Scope& s = scope(destination);
    // The inner block ends this lock before flush runs. flush takes the same shared_mutex in
    // shared mode, and a thread that already owns it exclusively must not lock it again.
    std::unique_lock lock(s.lock);
    add_permission_rule(s.set, std::move(rule));
  }
  if (destination == RuleSource::Session) return;
  // This method returns nothing, so a failed write shows up only in the log; the rule is in force
  // in memory either way.
  if (Status flushed = flush(destination); !flushed) {
    TLOG_WARN(kLogTarget, "[PermissionStore] Failed to flush {} permission snapshot: {}",
              destination == RuleSource::Workspace ? "workspace" : "user", flushed.error().full_text());
  }
}

Status PermissionStore::append_path_allow_rule(RuleSource source, std::string pattern, PathAccessOp op) {
  {
    Scope& s = scope(source);
    std::unique_lock lock(s.lock);
    PathAllowRule rule{std::move(pattern), op};
    bool listed = false;
    // Compares pattern and op through the rule's ==. The new rule is moved only after the loop,
    // because the loop still reads it.
    for (const auto& existing : s.set.path_allow_rules) listed = listed || existing == rule;
    if (!listed) s.set.path_allow_rules.push_back(std::move(rule));
  }
  if (source == RuleSource::Session) return {};
  // Runs even when the entry was already listed, so repeating a call whose write failed tries the
  // write again.
  return flush(source);
}

Status PermissionStore::append_working_dir(RuleSource source, std::filesystem::path path) {
  {
    Scope& s = scope(source);
    std::unique_lock lock(s.lock);
    bool listed = false;
    // Uses same_working_dir, the same test snapshot_path_permissions merges with, so both agree on
    // which directories are one.
    for (const auto& existing : s.set.additional_working_dirs)
      listed = listed || same_working_dir(existing, path);
    if (!listed) s.set.additional_working_dirs.push_back(std::move(path));
  }
  if (source == RuleSource::Session) return {};
  return flush(source);
}

Status PermissionStore::flush_workspace_permission_snapshot() { return flush(RuleSource::Workspace); }
Status PermissionStore::flush_user_permission_snapshot() { return flush(RuleSource::User); }

Status PermissionStore::flush(RuleSource source) {
  Scope& s = scope(source);
  // A scope without a file, such as a user scope built from nullopt, lives in memory only, and
  // flushing it counts as success.
  if (!s.file) return {};
  // One flush of a file at a time, each copying the set only once it holds the file: the newest state is
  // always written last.
  std::lock_guard flushing(s.flush_mutex);
  PermissionRuleSet copy;
  {
    std::shared_lock lock(s.lock);
    // Copying under the shared lock keeps rendering and disk writes outside it, so queries and
    // add_rule aren't blocked by slow I/O.
    copy = s.set;
  }
  // Rendered before anything on disk is touched: when this fails, the existing file is still in
  // its place.
  auto text = render_permission_store_snapshot(snapshot_of(copy, source));
  if (!text) return fail(text.error());
  if (s.set_aside_suffix) {
    // On failure the suffix stays set and nothing is written, so the next flush tries the move
    // again and the old content isn't lost.
    if (Status kept = set_aside(*s.file, *s.set_aside_suffix); !kept) return kept;
    // Cleared once the move succeeded; otherwise each later flush would set aside the file this
    // store itself wrote. flush_mutex guards the suffix after construction.
    s.set_aside_suffix.reset();
  }
  if (Status written = write_permission_file_text(*s.file, *text); !written) return written;
  // Recorded after the write, and from the same text. If the process stops between the two steps,
  // the file's hash won't match at the next start and only its refusals are loaded.
  if (source == RuleSource::Workspace && digest_file_) {
    if (Status recorded = record_permission_digest(*digest_file_, *s.file, *text); !recorded) {
      // The file stays as written; its allow content only counts again once a digest is recorded.
      TLOG_WARN(kLogTarget, "[PermissionStore] Failed to record the digest of {}: {}", s.file->string(),
                recorded.error().full_text());
    }
  }
  return {};
}

PathGrantSnapshot PermissionStore::snapshot_path_permissions() const {
  struct Copied {
    std::vector<std::filesystem::path> dirs;
    std::vector<PathAllowRule> rules;
  };
  auto copy_of = [](const Scope& s) {
    Copied c;
    {
      std::shared_lock lock(s.lock);
      c.dirs = s.set.additional_working_dirs;
    }
    {
      std::shared_lock lock(s.lock);
      c.rules = s.set.path_allow_rules;
    }
    return c;
  };
  const Copied session = copy_of(session_), workspace = copy_of(workspace_), user = copy_of(user_);

  PathGrantSnapshot out;
  auto insert_dir = [&](const std::filesystem::path& dir, bool persistent) {
    // A directory already listed keeps its position but takes the flag of the latest insert.
    // Example: "/work" in both user and session scope yields one entry, at the user's position,
    // with persistent false.
    for (auto& listed : out.working_dirs) {
      if (same_working_dir(listed.path, dir)) {
        listed.persistent = persistent;
        return;
      }
    }
    out.working_dirs.push_back(WorkingDirGrant{dir, persistent});
  };
  // Session directories go last so that their flag wins in insert_dir. Swapping these loops
  // changes both the flags and the order.
  for (const auto& d : user.dirs) insert_dir(d, true);
  for (const auto& d : workspace.dirs) insert_dir(d, true);
  for (const auto& d : session.dirs) insert_dir(d, false);
  // Grants run session first and aren't merged, so a pattern present in two scopes appears twice.
  for (const auto& r : session.rules) out.grants.push_back(PathGrant{r.pattern, false, r.op});
  for (const auto& r : workspace.rules) out.grants.push_back(PathGrant{r.pattern, true, r.op});
  for (const auto& r : user.rules) out.grants.push_back(PathGrant{r.pattern, true, r.op});
  return out;
}

template <class Match>
std::optional<PermissionDecision> PermissionStore::first_rule_decision(Match matches) const {
  // The first match ends the search, whatever its decision: a session Allow beats a user Deny for
  // the same tool and key. One scope is locked at a time, and `matches` runs under that lock, so
  // it must not call anything that writes to the store.
  for (const Scope* s : {&session_, &workspace_, &user_}) {
    std::shared_lock lock(s->lock);
    for (const auto& rule : s->set.rules)
      if (matches(rule)) return rule.decision;
  }
  return std::nullopt;
}

std::optional<PermissionDecision> PermissionStore::query_scope_decision(
    std::string_view tool_name, std::string_view capability_key) const {
  auto decision = first_rule_decision([&](const PermissionRule& rule) {
    return rule.tool_name == tool_name && rule.scope.kind == PermissionScopeKind::Scope &&
           rule.scope.value == capability_key;
  });
  // Rules of all three scopes come before any legacy entry, so a user rule outranks a legacy entry
  // in the session scope.
  if (decision) return decision;
  // Legacy keys join both parts: tool "Write" and capability "workspace:write" look up
  // "Write:workspace:write".
  const std::string key = std::string(tool_name) + ":" + std::string(capability_key);
  for (const Scope* s : {&session_, &workspace_, &user_}) {
    std::shared_lock lock(s->lock);
    auto it = s->set.legacy.find(key);
    if (it != s->set.legacy.end()) return it->second;
  }
  return std::nullopt;
}

std::optional<PermissionDecision> PermissionStore::query_path_glob_decision(
    std::string_view tool_name, std::string_view path_text) const {
  return first_rule_decision([&](const PermissionRule& rule) {
    return rule.tool_name == tool_name && rule.scope.kind == PermissionScopeKind::PathGlob &&
           path_glob_match(rule.scope.value, path_text);
  });
}

std::optional<PermissionDecision> PermissionStore::query_command_decision(std::string_view command) const {
  return first_rule_decision([&](const PermissionRule& rule) {
    // A plain, case-sensitive substring test: the value "git status" matches the command "cd src;
    // git status -s".
    return rule.tool_name == "PowerShell" && rule.scope.kind == PermissionScopeKind::CommandPattern &&
           command.find(rule.scope.value) != std::string_view::npos;
  });
}

PermissionRuleSet PermissionStore::scope_set(RuleSource source) const {
  const Scope& s = scope(source);
  std::shared_lock lock(s.lock);
  return s.set;
}

Result<std::string> PermissionStore::render_scope(RuleSource source) const {
  return render_permission_store_snapshot(snapshot_of(scope_set(source), source));
}

// Needs no lock, because the value is set in the constructor and not changed afterwards.
WorkspaceFileTrust PermissionStore::workspace_file_trust() const { return workspace_trust_; }

std::shared_ptr<PermissionStore> new_account_permission_store(
    const std::filesystem::path& data_home, const std::optional<std::filesystem::path>& user_root,
    const std::optional<std::filesystem::path>& primary_workspace_root) {
  // The user file and the digest file share this root, so a different user root brings its own set
  // of recorded digests.
  const std::filesystem::path root = user_root ? *user_root : data_home;
  std::optional<std::filesystem::path> workspace_file;
  if (primary_workspace_root) workspace_file = workspace_permissions_file(*primary_workspace_root);
  return std::make_shared<PermissionStore>(std::move(workspace_file), user_permissions_file(root),
                                           permission_digests_file(root));
}

}  // namespace tarvo::runtime::permissions
