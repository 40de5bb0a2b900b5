/*
 * Maps an account to its folder under the data home and switches which account is active.
 * Activation prepares folders and store first, then swaps the scope under the write lock, advances
 * the generation and, when the account changes, marks the old one as left; its cancel signal goes
 * out after the lock is released. Readers copy what they need under the read lock, and an
 * AccountHandle keeps one account's paths, store and leaving state beyond a switch. The
 * conversation, skills and marker functions build their paths from these same folder rules.
 */
#include "storage/current_user_storage.h"

#include "logging/log_account.h"
#include "common/not_signed_in.h"

#include <mutex>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/files.h"
#include "storage/file_store/file_store.h"
#include "storage/fs_atomic.h"
#include "storage/path_ids.h"
#include "storage/store_clock.h"
#include "storage/text_io.h"

namespace tarvo::storage {

namespace fs = std::filesystem;

// Tenant 12 and user 34 give "t_12__u_34"; tenant -1 and user 5 give "t_-1__u_5". The name is also
// the log tag and the scopeKey of the active account marker, so changing its form would separate
// accounts from their existing folders.
std::string user_folder_name(UserKey key) {
  return "t_" + std::to_string(key.tenant_id) + "__u_" + std::to_string(key.user_id);
}

fs::path user_root_dir(const fs::path& data_home, UserKey key) {
  return data_home / "users" / user_folder_name(key);
}
fs::path user_conversations_dir(const fs::path& h, UserKey k) {
  return user_root_dir(h, k) / "conversations";
}
fs::path user_schedules_dir(const fs::path& h, UserKey k) { return user_root_dir(h, k) / "schedules"; }
fs::path user_skills_dir(const fs::path& h, UserKey k) { return user_root_dir(h, k) / "skills"; }
fs::path user_agents_dir(const fs::path& h, UserKey k) { return user_root_dir(h, k) / "agents"; }
fs::path user_subagent_transcripts_dir(const fs::path& h, UserKey k) {
  return user_root_dir(h, k) / "subagent_transcripts";
}
fs::path user_api_data_dir(const fs::path& h, UserKey k) { return user_root_dir(h, k) / "api-data"; }
fs::path user_screenshots_dir(const fs::path& h, UserKey k) { return user_root_dir(h, k) / "screenshots"; }
fs::path user_site_profiles_dir(const fs::path& h, UserKey k) {
  return user_root_dir(h, k) / "site-profiles";
}
fs::path user_logs_dir(const fs::path& h, UserKey k) { return user_root_dir(h, k) / "logs"; }
// Lies beside "users", not inside any account's root, so it does not change with the active
// account.
fs::path global_state_path(const fs::path& data_home) { return data_home / "global" / "state.json"; }

// Paths are relative to a user root, and activate creates them on every activation, so a folder
// added here also reaches accounts that already exist. Parents such as "shared" need no entry of
// their own.
const std::vector<fs::path>& user_root_layout() {
  static const std::vector<fs::path> layout = {
      "conversations",
      fs::path("shared") / "cognitive",
      fs::path("shared") / "cache",
      "audit",
      "schedules",
      fs::path("agenda") / "items",
      fs::path("agenda") / "occurrences",
      "skills",
      "agents",
      "subagent_transcripts",
      "api-data",
      "screenshots",
      "site-profiles",
      "logs",
      "channels",
      "turn_stages",
  };
  return layout;
}

// The handle gets the zero key, so its owner is "t_0__u_0". It has no store, so file_store() gives
// null, and no leaving state, so left() stays false.
std::shared_ptr<const AccountHandle> UserPathsProvider::account_handle() const {
  auto p = paths();
  if (!p) return nullptr;
  return std::make_shared<const AccountHandle>(UserKey{}, std::move(*p), nullptr, nullptr);
}

AccountHandle::AccountHandle(UserKey key, UserPaths paths, std::shared_ptr<file_store::FileStore> store,
                             std::shared_ptr<const AccountLeaving> leaving)
    : key_(key), paths_(std::move(paths)), store_(std::move(store)), owner_(user_folder_name(key)),
      leaving_(std::move(leaving)) {}

// A copy of this handle, not a new look at who is active. It shares the same leaving state, so
// both report the account as left at the same moment.
std::shared_ptr<const AccountHandle> AccountHandle::account_handle() const {
  return std::make_shared<const AccountHandle>(*this);
}

CurrentUserStorage::CurrentUserStorage(std::shared_ptr<const fs::path> data_home, async::Clock& clock)
    : data_home_(std::move(data_home)), clock_(&clock) {}

// All work that can fail comes before the lock, so a failed activation leaves the previous account
// active, though some of the new account's folders may already exist. Repeating it is harmless to
// folders that are there.
Status CurrentUserStorage::activate(std::int64_t tenant_id, std::int64_t user_id) {
  const UserKey key{tenant_id, user_id};
  const fs::path root = user_root_dir(*data_home_, key);
  for (const fs::path& rel : user_root_layout()) {
    std::error_code ec;
    fs::create_directories(root / rel, ec);
    if (ec) return fail(platform::os_error(ec.value()));
  }
  UserScope next;
  next.user_root = *data_home_ / "users" / user_folder_name(key);
  next.home_root = *data_home_;
  // The store is opened before the lock is taken, so readers don't wait on file access.
  auto store = file_store::FileStore::open(next.user_root, *clock_);
  if (!store) return fail(store.error());
  next.file_store = std::move(*store);
  next.tenant_id = tenant_id;
  next.user_id = user_id;

  // Both are declared outside the locked block, so the old scope and its leaving state outlive the
  // lock.
  std::optional<UserScope> previous;
  std::shared_ptr<AccountLeaving> left;
  {
    std::unique_lock<std::shared_mutex> lock(mutex_);
    previous = std::move(scope_);
    scope_ = std::move(next);
    // The same account activated again (its sign-in or session restored once more) has not left: work
    // begun for it keeps going.
    const bool same_account = previous && previous->tenant_id == tenant_id && previous->user_id == user_id;
    // Going from account (1,2) to (1,2) keeps the leaving state, and existing handles stay live.
    // Going from (1,2) to (1,3) swaps in a new one and marks the old one left. After deactivate
    // there is no previous scope, so even the same account gets a new state and its earlier
    // handles remain left.
    if (!same_account || !leaving_) {
      left = std::exchange(leaving_, std::make_shared<AccountLeaving>());
      if (left) left->left.store(true);
    }
    // The generation moves even when the same account is activated again. Work that compares
    // generations is then out of date, while work that holds an AccountHandle carries on.
    generation_.fetch_add(1);
    // From now the machine's lines are written for this account.
    logging::set_active_log_account(user_folder_name(key));
  }
  // The leaving is told outside the lock: the work it stops may read the scope as it goes.
  if (left) left->signal.cancel();
  // The old scope's store reference is released outside the lock.
  return {};
}

void CurrentUserStorage::deactivate() {
  std::optional<UserScope> previous;
  std::shared_ptr<AccountLeaving> left;
  {
    std::unique_lock<std::shared_mutex> lock(mutex_);
    previous = std::move(scope_);
    // Moving from an optional leaves it holding a moved-from value, so without this reset the
    // scope would still look active.
    scope_.reset();
    left = std::exchange(leaving_, nullptr);
    if (left) left->left.store(true);
    // Advances even when no scope was active, so a generation noted earlier no longer matches.
    generation_.fetch_add(1);
    logging::set_active_log_account(std::string());
  }
  // Outside the lock, as in activate.
  if (left) left->signal.cancel();
}

// Returns a shared reference, so the store stays open for the caller even if the account is
// switched right after. Null means no active scope.
std::shared_ptr<file_store::FileStore> CurrentUserStorage::file_store() const {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  return scope_ ? scope_->file_store : nullptr;
}

std::optional<UserPaths> CurrentUserStorage::paths() const {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  if (!scope_) return std::nullopt;
  return UserPaths{scope_->home_root, scope_->user_root};
}

Result<UserPaths> CurrentUserStorage::require_paths() const {
  auto p = paths();
  if (!p) return fail(kNotSignedInText);
  return *p;
}

// Scope and leaving state are read under one lock, so a handle can't pair one account's folders
// with another account's leaving signal.
std::shared_ptr<const AccountHandle> CurrentUserStorage::account_handle() const {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  if (!scope_) return nullptr;
  return std::make_shared<const AccountHandle>(UserKey{scope_->tenant_id, scope_->user_id},
                                               UserPaths{scope_->home_root, scope_->user_root},
                                               scope_->file_store, leaving_);
}

std::optional<UserKey> CurrentUserStorage::current_user_key() const {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  if (!scope_) return std::nullopt;
  return UserKey{scope_->tenant_id, scope_->user_id};
}

std::optional<KeyAndGeneration> CurrentUserStorage::current_key_and_generation() const {
  auto key = current_user_key();
  if (!key) return std::nullopt;
  return KeyAndGeneration{*key, generation_.load()};
}

// The caller must already hold the lock; is_current takes it, and ReadGuard has it for its whole
// life. The key alone is not enough: if account A is active at generation 1, B at 2 and A again at
// 3, work begun at 1 has the right key but is refused.
bool CurrentUserStorage::is_current_locked(UserKey key, std::uint64_t generation) const {
  return scope_ && generation_.load() == generation && UserKey{scope_->tenant_id, scope_->user_id} == key;
}

bool CurrentUserStorage::is_current(UserKey key, std::uint64_t generation) const {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  return is_current_locked(key, generation);
}

Result<KeyAndGeneration> require_current_user_key(const CurrentUserStorage& storage) {
  auto kg = storage.current_key_and_generation();
  if (!kg) return fail(kNotSignedInText);
  return *kg;
}

// Asks the storage on each call, so the answer follows account switches; a caller that must stay
// with one account should keep the returned pointer. The fallback is returned as it is, null
// included.
std::shared_ptr<file_store::FileStore> resolve_file_store(
    const std::shared_ptr<file_store::FileStore>& fallback,
    const std::shared_ptr<CurrentUserStorage>& storage) {
  if (storage) {
    if (auto store = storage->file_store()) return store;
  }
  return fallback;
}

bool held_by_another_account(const fs::path& data_home, std::optional<UserKey> current,
                             std::string_view conversation_id) {
  // Parsing comes first, so an id that can't be one folder name never becomes part of a path. Such
  // an id answers false.
  auto id = ConversationId::parse(conversation_id);
  if (!id) return false;
  const fs::path own = current ? user_root_dir(data_home, *current) : fs::path();
  std::error_code ec;
  // A missing or unreadable "users" folder sets the error and ends the loop, so the answer is
  // false. Both paths are built from the same data home, which is why comparing them as text finds
  // the account's own folder.
  for (fs::directory_iterator it(data_home / "users", ec), end; !ec && it != end; it.increment(ec)) {
    if (current && it->path() == own) continue;
    // Each check has its own error code, so one entry that can't be examined is passed over
    // instead of ending the scan.
    std::error_code file_ec;
    if (fs::is_regular_file(it->path() / "conversations" / id->str() / "conv.json", file_ec)) return true;
  }
  return false;
}

bool is_valid_conversation_id(std::string_view id) { return ConversationIdRules::check(id).has_value(); }

// Nothing is returned both when the resolver has no storage and when nobody is signed in. The path
// is only computed, not created.
std::optional<fs::path> current_user_conversations_dir(const ConversationDirResolver& resolver) {
  if (!resolver.storage()) return std::nullopt;
  auto key = resolver.storage()->current_user_key();
  if (!key) return std::nullopt;
  return user_conversations_dir(resolver.data_home(), *key);
}

std::optional<fs::path> ConversationDirResolver::ensure_conversation_dir(
    std::string_view conversation_id) const {
  auto id = ConversationId::parse(conversation_id);
  if (!id) return std::nullopt;
  auto base = current_user_conversations_dir(*this);
  if (!base) return std::nullopt;
  fs::path dir = *base / id->str();
  std::error_code ec;
  // An existing folder is returned at once; the scan over the other accounts runs only when a new
  // one would be made.
  if (fs::exists(fs::status(dir, ec))) return dir;
  // Another account's conversation gets no folder here: what is kept for it stays in its own account's.
  if (held_by_another_account(data_home(), storage()->current_user_key(), id->str())) return std::nullopt;
  fs::create_directories(dir, ec);
  if (ec) return std::nullopt;
  return dir;
}

// Unlike ensure_conversation_dir it always gives a path, so callers can't tell from it whether
// anyone is signed in.
fs::path ConversationDirResolver::conversations_dir() const {
  if (auto dir = current_user_conversations_dir(*this)) return *dir;
  return user_conversations_dir(data_home_, UserKey{0, 0});
}

Result<fs::path> skills_config_path(const CurrentUserStorage& storage) {
  auto p = storage.paths();
  if (!p) return fail("未登录，无法读写技能配置");
  return p->user_root / "skillsConfig.json";
}

// Rewrites the whole file from the given set, so ids left out count as enabled. The set puts the
// ids in sorted order without duplicates: "b" and "a" are written as "a", "b".
Status save_skill_enablement(const CurrentUserStorage& storage,
                             const std::set<std::string>& disabled_skill_ids) {
  auto path = skills_config_path(storage);
  if (!path) return fail(path.error());
  std::string bytes;
  // Encoding throws on an id that is not valid UTF-8. The exception becomes an error here, before
  // the existing file is touched.
  try {
    nlohmann::ordered_json state = nlohmann::ordered_json::object();
    state["disabledSkillIds"] = nlohmann::ordered_json::array();
    for (const auto& id : disabled_skill_ids) state["disabledSkillIds"].push_back(id);
    bytes = state.dump(2);
  } catch (const std::exception& e) {
    return fail(Error("encode skill enablement", Error(e.what())));
  }
  return write_atomic(*path, bytes);
}

// On the first write both times are equal; later writes move only lastSeenAt.
Status write_scope_marker(const fs::path& user_root, UserKey key, const async::Clock& clock) {
  const fs::path file = user_root / "scope.json";
  std::string now = stamp_now(clock);
  std::string created_at = now;
  if (auto text = read_text_file(file)) {
    // Parsing without exceptions gives a discarded value for broken text, which is not an object.
    // A damaged marker is therefore replaced as if new, with createdAt set to now.
    auto old = nlohmann::json::parse(*text, nullptr, false);
    if (old.is_object()) {
      auto it = old.find("createdAt");
      if (it != old.end() && it->is_string()) created_at = it->get<std::string>();
    }
  }
  nlohmann::ordered_json marker = nlohmann::ordered_json::object();
  marker["createdAt"] = created_at;
  marker["lastSeenAt"] = now;
  marker["tenantId"] = key.tenant_id;
  marker["userId"] = key.user_id;
  return write_atomic(file, marker.dump(2));
}

// One marker serves the whole data home, so each call overwrites the account named before.
Status write_active_account_marker(const fs::path& data_home, UserKey key) {
  nlohmann::ordered_json marker = nlohmann::ordered_json::object();
  marker["scopeKey"] = user_folder_name(key);
  marker["tenantId"] = key.tenant_id;
  marker["userId"] = key.user_id;
  return write_atomic(data_home / "global" / "auth" / "active_account.json", marker.dump(2));
}

}  // namespace tarvo::storage
