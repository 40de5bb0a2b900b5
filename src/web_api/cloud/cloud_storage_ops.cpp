/*
 * Carries out the web routes' cloud-storage requests for the signed-in account and brings the
 * local sync files in line with the answers. Each operation first captures a session together with
 * the user key and scope generation, sends its request, and then asks whether that account is
 * still active before it uses the answer. Local writes go through one guarded commit on a blocking
 * worker, which checks the captured scope again under the storage guard. Item deletes, restores
 * and preference changes also hold the process's sync lock from before the request until the
 * operation returns.
 */
#include "web_api/cloud/cloud_storage_ops.h"

#include <algorithm>
#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "auth/auth_manager.h"
#include "common/async/run_blocking.h"
#include "common/async/task.h"
#include "common/json_record.h"
#include "common/unicode.h"
#include "logging/logging.h"
#include "server/cloud_storage/cloud_answer.h"
#include "server/cloud_sync/cloud_sync_lock.h"
#include "server/cloud_sync/cloud_sync_status.h"
#include "server/cloud_sync/sync_item_kind.h"
#include "server/cloud_sync/sync_preferences.h"
#include "server/cloud_sync/sync_reporting.h"
#include "server/cloud_sync/sync_state.h"
#include "web_api/api_core.h"
#include "web_api/http/host_event_emitter.h"

namespace tarvo::web_api {

namespace cs = server::cloud_storage;
using nlohmann::json;

namespace {

ApiError unprocessable(std::string text) { return unprocessable_error(std::move(text)); }

constexpr const char* kTarget = "app_lib::web_api::cloud_storage";
// What the page is told when the preferences cannot be written to this machine: no path, the cause is logged.
constexpr const char* kPreferencesNotSavedText =
    "云同步偏好无法保存到本机，设置没有更改：请检查磁盘空间和数据目录的写入权限后重试";
constexpr const char* kSyncRecordNotSavedText =
    "同步记录无法保存到本机：请检查磁盘空间和数据目录的写入权限后重试";

// An execution lease's resource type that names a kind whose records run here (employees and schedules).
bool runs_here(std::string_view resource_type) {
  // A type that no kind is registered for counts as not running here, so a lease on it touches no
  // local marker.
  const server::cloud_sync::SyncItemKind* kind = server::cloud_sync::find_sync_item_kind(resource_type);
  return kind != nullptr && kind->execution_markers;
}

// Keeps a gateway status that has three digits and turns the rest into 502: 404 stays 404, while 0
// or 1000 becomes 502.
std::uint16_t kept_status(std::uint16_t status) { return status >= 100 && status <= 999 ? status : 502; }

// Runs `commit` against the active scope under the user storage's read lock, only while the captured scope
// is the active one; on a blocking worker, since commits write files with fsync.
template <class Commit>
async::Task<ApiResult<void>> guarded_commit(ScopedCloudSession scoped, Commit commit) {
  // The session and the commit are captured by value, so the worker owns what it uses and does not
  // depend on the caller's objects.
  auto work = [scoped, commit]() -> ApiResult<void> {
    auto guard = scoped.storage->read_guard();
    const storage::UserScope* scope = guard.scope();
    // The check and the commit share one guard, so the directory written to is the one that was
    // checked. A missing scope means nobody is signed in and is refused like a changed account.
    if (scope == nullptr || !guard.is_current(scoped.key, scoped.generation))
      return tl::unexpected(unprocessable(kCloudCommitAccountText));
    Status done = commit(*scope);
    if (!done) return tl::unexpected(api_error_from_general_error(done.error()));
    return {};
  };
  auto ran = co_await async::run_blocking(std::move(work));
  // Two layers can fail: the outer one when the worker gave no result, the inner one when the
  // scope check or the commit itself refused.
  if (!ran) co_return tl::unexpected(api_error_from_join(ran.error()));
  co_return std::move(*ran);
}

// "items/" + an id without "/" and, for a restore, + "/restore": the id, else none.
std::optional<std::string> item_id_of(const std::string& path, std::string_view suffix) {
  if (!path.starts_with("items/") || !path.ends_with(suffix)) return std::nullopt;
  // Keeps the subtraction below from wrapping. "items/restore" passes both tests above with the
  // suffix "/restore", but its 13 characters are fewer than 6 + 8; the wrapped length would yield
  // "restore" as an id.
  if (path.size() < 6 + suffix.size()) return std::nullopt;
  // For "items/42/restore" and the suffix "/restore" this takes 16 - 6 - 8 = 2 characters, "42".
  // With an empty suffix the same path gives "42/restore", which the slash test refuses.
  std::string id = path.substr(6, path.size() - 6 - suffix.size());
  if (id.empty() || id.find('/') != std::string::npos) return std::nullopt;
  return id;
}

// A path the cloud-storage client would refuse: 502 before any lock, local write or request.
ApiResult<void> check_cloud_path(const std::string& path) {
  auto normalized = cs::normalize_cloud_storage_path(path);
  if (!normalized) return tl::unexpected(api_error_from_cloud_http(cs::CloudError::from(normalized.error())));
  return {};
}

// The path before its query.
std::string_view path_head(std::string_view path) { return path.substr(0, path.find('?')); }

// What a route's local commit reads of the answer, checked before it takes it: the preferences as a whole.
// Every other answer is passed on as the service gave it (the decoding refused what is not JSON): the
// routes that only hand it to the page do not judge its members.
cs::CloudResult<void> check_route_answer(std::string_view method, const std::string& path,
                                         const json& value) {
  const std::string_view head = path_head(path);
  if (head != "preferences") return {};
  // A null answer to a PUT is accepted because the caller then commits the body it sent.
  if (method == "PUT" && value.is_null()) return {};
  auto preferences = server::cloud_sync::preferences_from_cloud_answer(value);
  if (!preferences) {
    const std::string step = std::string(method) + " " + std::string(head);
    return tl::unexpected(cs::unreadable_answer_of(step, preferences.error().full_text(), value));
  }
  return {};
}

// Asks again after the answer whether the account that started the operation is still the active one.
ApiResult<void> after_answer(const ScopedCloudSession& scoped) {
  // Needed because the account can change while the coroutine is suspended in a request. An answer
  // that arrives after such a change is turned into an error instead of being handed to the page.
  return ensure_cloud_account_current(*scoped.storage, scoped.key, scoped.generation);
}

}  // namespace

ApiError cloud_unreachable_error(const cs::CloudError& error) {
  ApiError answer = ApiError::with_status(server::cloud_sync::kCloudUnreachableText, std::nullopt, 502);
  // The page gets one fixed text for the fault, and what went wrong underneath travels in the
  // details.
  answer.details = server::cloud_sync::failure_details_of(error.error);
  return answer;
}

ApiError cloud_unreadable_error(const cs::CloudError& error) {
  ApiError answer = ApiError::with_status(std::string(cs::kUnreadableAnswerText), std::nullopt, 502);
  answer.details = server::cloud_sync::unreadable_details_of(error.error);
  return answer;
}

// Used for failures to obtain a session. It differs from api_error_from_cloud_http in the last
// case alone: an error that is neither unreachable, unreadable nor from the gateway becomes an
// unprocessable error here and a 502 there.
ApiError api_error_from_cloud_error(const cs::CloudError& error) {
  if (error.unreachable) return cloud_unreachable_error(error);
  if (error.unreadable) return cloud_unreadable_error(error);
  if (error.gateway)
    return ApiError::with_status(error.gateway->message, error.gateway->code,
                                 kept_status(error.gateway->status));
  return unprocessable(error.text());
}

ApiError api_error_from_cloud_http(const cs::CloudError& error) {
  // Every way of not reaching the cloud is one fault for the user, whatever the transport said.
  if (error.unreachable) return cloud_unreachable_error(error);
  if (error.unreadable) return cloud_unreadable_error(error);
  // The gateway's own message and code are passed on, so the page can react to the code; the
  // status alone may be replaced.
  if (error.gateway)
    return ApiError::with_status(error.gateway->message, error.gateway->code,
                                 kept_status(error.gateway->status));
  return ApiError::with_status(error.error.message(), std::nullopt, 502);
}

// The answer when the sync lock is taken by someone else. Deletes and restores give it at once
// instead of waiting.
ApiError cloud_sync_busy_error() {
  return ApiError::with_status("该内容正在同步，请稍后再试", std::string("cloud_sync_busy"), 409);
}

// Compares both the key and the generation captured at the start of an operation, so callers must
// pass the captured pair and not read it afresh, or the check would compare the storage with
// itself.
ApiResult<void> ensure_cloud_account_current(const storage::CurrentUserStorage& storage, storage::UserKey key,
                                             std::uint64_t generation) {
  if (!storage.is_current(key, generation)) return tl::unexpected(unprocessable(kCloudOperationAccountText));
  return {};
}

ApiResult<ScopedUserKey> require_current_user_key(const std::shared_ptr<WebApiState>& api) {
  std::shared_ptr<storage::CurrentUserStorage> user_storage = api ? core(*api).user_storage : nullptr;
  // No api, no user storage and no current user all end in the same not-signed-in answer.
  if (!user_storage) return tl::unexpected(unprocessable(kNotSignedInText));
  auto current = storage::require_current_user_key(*user_storage);
  if (!current) return tl::unexpected(unprocessable(kNotSignedInText));
  return ScopedUserKey{std::move(user_storage), current->key, current->generation};
}

async::Task<ApiResult<ScopedCloudSession>> require_scoped_cloud_session(std::shared_ptr<WebApiState> api) {
  // Key and generation are captured before the wait for the session, so that a switch during that
  // wait can be noticed below.
  auto current = require_current_user_key(api);
  if (!current) co_return tl::unexpected(current.error());
  std::shared_ptr<storage::CurrentUserStorage> user_storage = current->storage;
  // The api can be dereferenced here because a null one was already refused with the user key.
  std::shared_ptr<auth::AuthManager> auth = core(*api).boot.auth;
  if (!auth) co_return tl::unexpected(unprocessable(kNotSignedInText));
  auto session = co_await cs::cloud_storage_session(auth);
  if (!session) co_return tl::unexpected(api_error_from_cloud_error(session.error()));
  // Getting the session may suspend for long enough that another account becomes active.
  if (!user_storage->is_current(current->key, current->generation))
    co_return tl::unexpected(unprocessable(kCloudOperationAccountText));
  // The session and the local directory come from different sources. Unless tenant and user agree,
  // one account's cloud data could be written into another account's directory.
  if (session->tenant_id != current->key.tenant_id || session->user_id != current->key.user_id)
    co_return tl::unexpected(unprocessable("账号与本地用户目录不一致，已取消云端操作"));
  co_return ScopedCloudSession{std::move(*session), user_storage, current->key, current->generation};
}

async::Task<ApiResult<json>> cloud_storage_get(std::shared_ptr<WebApiState> api, std::string path) {
  auto scoped = co_await require_scoped_cloud_session(api);
  if (!scoped) co_return tl::unexpected(scoped.error());
  auto answer =
      co_await cs::send_cloud_storage_request(scoped->session, net::HttpMethod::get, path, std::nullopt);
  if (!answer) co_return tl::unexpected(api_error_from_cloud_http(answer.error()));
  // The shape is judged before anything is stored, so preferences that cannot be decoded leave the
  // local copy untouched.
  if (auto shape = check_route_answer("GET", path, *answer); !shape)
    co_return tl::unexpected(api_error_from_cloud_http(shape.error()));
  if (auto current = after_answer(*scoped); !current) co_return tl::unexpected(current.error());
  if (path == "preferences") {
    // A read writes only what differs from the local copy, and a disk that takes nothing does not fail it:
    // the local copy stays as it was (the mode in force) until a later read or sync cycle writes it.
    auto commit = [preferences = *answer](const storage::UserScope& scope) -> Status {
      // Three outcomes: stored or unchanged succeeds, invalid preferences fail the read, and
      // another write failure is logged and counted as success.
      auto saved = server::cloud_sync::save_cloud_sync_preferences_if_changed(scope.user_root, preferences);
      if (saved) return {};
      if (server::cloud_sync::is_invalid_preferences_error(saved.error())) return fail(saved.error());
      TLOG_WARN(kTarget, "[cloud-storage] cannot store the preferences read from the cloud: {}",
                saved.error().full_text());
      return {};
    };
    auto committed = co_await guarded_commit(*scoped, commit);
    // Reached with an error when the preferences were invalid, the worker failed or the account
    // changed before the commit.
    if (!committed) co_return tl::unexpected(committed.error());
  }
  co_return std::move(*answer);
}

// Deletes on the cloud and, when an item's local copy is to stay, wraps the request in two state
// writes: its keys are marked as pending deletes before sending and forgotten after the cloud has
// agreed. If the request fails, the marks stay in the stored state.
async::Task<ApiResult<json>> cloud_storage_delete_and_forget(
    std::shared_ptr<WebApiState> api, std::string path, std::optional<RetainLocalTarget> retain,
    std::shared_ptr<server::cloud_sync::SyncStateStore> state_store) {
  auto scoped = co_await require_scoped_cloud_session(api);
  if (!scoped) co_return tl::unexpected(scoped.error());
  if (auto valid = check_cloud_path(path); !valid) co_return tl::unexpected(valid.error());
  // A caller may pass its own store; null selects the one kept in files.
  if (!state_store) state_store = server::cloud_sync::file_sync_state_store();
  const std::optional<std::string> item_id = item_id_of(path, "");
  // Declared at function level so the guard lives across every wait below and is released when the
  // coroutine returns, on error paths too.
  std::optional<async::AsyncMutex::Guard> sync_lock;
  if (item_id) {
    sync_lock = server::cloud_sync::cloud_sync_lock().try_lock();
    if (!sync_lock) co_return tl::unexpected(cloud_sync_busy_error());
  }
  std::string sent_path = path;
  if (item_id && retain) {
    // The marks are written before the request goes out, so the state on disk already records the
    // pending delete if the process stops before the answer comes.
    auto mark = [state_store, id = *item_id, retain = *retain](const storage::UserScope& scope) {
      auto state = state_store->read(scope.user_root);
      if (!state) return Status(fail(state.error()));
      for (const auto& key : server::cloud_sync::item_local_sync_keys(*state, id, retain.category, retain.logical_key))
        server::cloud_sync::mark_pending_cloud_delete(*state, key, id);
      return state_store->write(scope.user_root, *state);
    };
    auto marked = co_await guarded_commit(*scoped, mark);
    if (!marked) co_return tl::unexpected(marked.error());
    // Appended to a copy after the path was checked: "items/42" is sent as
    // "items/42?retainLocal=true".
    sent_path += "?retainLocal=true";
  }
  auto answer =
      co_await cs::send_cloud_storage_request(scoped->session, net::HttpMethod::del, sent_path, std::nullopt);
  if (!answer) co_return tl::unexpected(api_error_from_cloud_http(answer.error()));
  if (auto current = after_answer(*scoped); !current) co_return tl::unexpected(current.error());
  if (item_id && retain) {
    auto forget = [state_store, id = *item_id, retain = *retain](const storage::UserScope& scope) {
      // Read again instead of reusing the state from the marking step, so the keys follow what the
      // store holds now and the write does not put back an older copy.
      auto state = state_store->read(scope.user_root);
      if (!state) return Status(fail(state.error()));
      for (const auto& key : server::cloud_sync::item_local_sync_keys(*state, id, retain.category, retain.logical_key)) {
        server::cloud_sync::forget_item_state(*state, key);
        // The base snapshot goes along with the key's state, so no snapshot remains for a key the
        // state no longer knows.
        server::cloud_sync::remove_cloud_base_snapshot(scope.user_root, key);
      }
      return state_store->write(scope.user_root, *state);
    };
    auto forgotten = co_await guarded_commit(*scoped, forget);
    if (!forgotten) co_return tl::unexpected(forgotten.error());
  }
  co_return std::move(*answer);
}

// Sends a POST and follows it with a local change in one case, a lease transfer, whose execution
// marker is cleared. A restore takes the sync lock but writes nothing here.
async::Task<ApiResult<json>> cloud_storage_post_and_commit(std::shared_ptr<WebApiState> api, std::string path,
                                                           json body) {
  auto scoped = co_await require_scoped_cloud_session(api);
  if (!scoped) co_return tl::unexpected(scoped.error());
  if (auto valid = check_cloud_path(path); !valid) co_return tl::unexpected(valid.error());
  std::optional<async::AsyncMutex::Guard> sync_lock;
  if (item_id_of(path, "/restore")) {
    sync_lock = server::cloud_sync::cloud_sync_lock().try_lock();
    if (!sync_lock) co_return tl::unexpected(cloud_sync_busy_error());
  }
  // Worked out before sending, because the body is moved into the request and cannot be read
  // afterwards.
  std::optional<std::pair<std::string, std::string>> lease_target;
  if (path == "execution-leases" && body.is_object()) {
    auto is_true = [&body](const char* name) {
      auto it = body.find(name);
      // A missing member or one of another type counts as not set: the string "true" does not make
      // a transfer.
      return it != body.end() && it->is_boolean() && it->get<bool>();
    };
    auto type = body.find("resourceType");
    auto id = body.find("resourceId");
    // A marker is cleared for a transfer that is not also a release, and for a resource type whose
    // records run here. Other leases are still sent, without a local step.
    if (is_true("transfer") && !is_true("release") && type != body.end() && type->is_string() &&
        runs_here(type->get_ref<const std::string&>()) && id != body.end() && id->is_string()) {
      // The trimmed id is for the local marker; the cloud receives the body as given. " 7 " clears
      // the marker of "7", and a blank id clears none.
      std::string trimmed(unicode::trim(id->get_ref<const std::string&>()));
      if (!trimmed.empty()) lease_target = std::make_pair(type->get<std::string>(), std::move(trimmed));
    }
  }
  auto answer =
      co_await cs::send_cloud_storage_request(scoped->session, net::HttpMethod::post, path, std::move(body));
  if (!answer) co_return tl::unexpected(api_error_from_cloud_http(answer.error()));
  if (auto current = after_answer(*scoped); !current) co_return tl::unexpected(current.error());
  // Cleared after the cloud has granted the transfer, so a refused one leaves the local marker in
  // place.
  if (lease_target) {
    auto clear = [target = *lease_target](const storage::UserScope& scope) {
      return server::cloud_sync::clear_local_execution_marker(scope.user_root, target.first, target.second);
    };
    auto cleared = co_await guarded_commit(*scoped, clear);
    if (!cleared) co_return tl::unexpected(cleared.error());
  }
  co_return std::move(*answer);
}

namespace {

// True when the body is valid preferences naming a category the stored ones do not hold.
bool adds_categories(const storage::UserScope& scope, const json& body) {
  auto wanted = server::cloud_sync::deserialize_Preferences(body);
  // An invalid body counts as adding nothing; it does not stop the request.
  if (!wanted) return false;
  const auto stored = server::cloud_sync::parse_sync_preferences(scope.user_root);
  for (const auto& type : wanted->selected_types) {
    // With A and B stored, a wish for B and C is true because of C, while a wish for A alone is
    // false: dropping a category is not adding one. Without stored preferences, any selected
    // category is new.
    if (!stored || std::find(stored->selected_types.begin(), stored->selected_types.end(), type) ==
                       stored->selected_types.end())
      return true;
  }
  return false;
}

}  // namespace

void publish_sync_status(const WebApiState& api, json status) {
  // Emitting never fails: nobody listening drops the event.
  (void)make_host_event_emitter(core(api).host_events)
      ->emit(server::cloud_sync::kSyncStatusEvent, std::move(status));
}

// Sends a PUT and, for preferences, keeps cloud and disk on the same mode. The order is lock, read
// what the disk holds, send, store, and on a refused store send the old preferences back. Other
// paths skip the lock and the local steps.
async::Task<ApiResult<json>> cloud_storage_put_and_commit(std::shared_ptr<WebApiState> api, std::string path,
                                                          json body) {
  auto scoped = co_await require_scoped_cloud_session(api);
  if (!scoped) co_return tl::unexpected(scoped.error());
  if (auto valid = check_cloud_path(path); !valid) co_return tl::unexpected(valid.error());
  const bool preferences = path == "preferences";
  std::optional<async::AsyncMutex::Guard> sync_lock;
  bool categories_added = false;
  json held_preferences;
  if (preferences) {
    // Waits for a running sync to finish instead of answering busy. The lock stays held through
    // the commit and the possible give-back, so holders of the same lock cannot run in between.
    sync_lock = co_await server::cloud_sync::cloud_sync_lock().lock();
    // Also what the disk holds now: the mode in force, given back to the cloud should the disk refuse the
    // new one.
    auto check = [scoped = *scoped, body]() -> ApiResult<std::pair<bool, json>> {
      auto guard = scoped.storage->read_guard();
      const storage::UserScope* scope = guard.scope();
      if (scope == nullptr || !guard.is_current(scoped.key, scoped.generation))
        return tl::unexpected(unprocessable(kCloudCommitAccountText));
      // Without readable preferences on disk the defaults stand in, so there is a value to give
      // back in that case too.
      const auto held = server::cloud_sync::parse_sync_preferences(scope->user_root)
                            .value_or(server::cloud_sync::default_preferences());
      return std::pair{adds_categories(*scope, body), json(encode(held))};
    };
    auto checked = co_await async::run_blocking(std::move(check));
    if (!checked) co_return tl::unexpected(api_error_from_join(checked.error()));
    ApiResult<std::pair<bool, json>>& added = *checked;
    if (!added) co_return tl::unexpected(added.error());
    categories_added = added->first;
    held_preferences = std::move(added->second);
  }
  // Asked before sending as well, since the wait for the lock may have been long and a PUT would
  // change the cloud for an account no longer active.
  if (auto current = after_answer(*scoped); !current) co_return tl::unexpected(current.error());
  // The body is passed without being moved, because it may still be committed below.
  auto answer = co_await cs::send_cloud_storage_request(scoped->session, net::HttpMethod::put, path, body);
  if (!answer) co_return tl::unexpected(api_error_from_cloud_http(answer.error()));
  if (auto shape = check_route_answer("PUT", path, *answer); !shape)
    co_return tl::unexpected(api_error_from_cloud_http(shape.error()));
  if (auto current = after_answer(*scoped); !current) co_return tl::unexpected(current.error());
  if (!preferences) co_return std::move(*answer);

  // The cloud's own version wins, as it may differ from what was sent; the sent body is stored
  // when the answer is null.
  json committed = answer->is_null() ? body : *answer;
  // Which write the disk refused, if one did: the preferences themselves, or the sync record after them.
  enum class Refused { none, preferences, sync_record };
  // Shared because the commit is copied on its way to the worker: each copy sets the same flag,
  // which is read here after the wait.
  auto refused = std::make_shared<Refused>(Refused::none);
  auto commit = [committed, categories_added, refused](const storage::UserScope& scope) -> Status {
    if (auto saved = server::cloud_sync::save_cloud_sync_preferences(scope.user_root, committed); !saved) {
      // Invalid preferences are not a disk fault, so they leave the flag at none and do not cause
      // a give-back.
      if (!server::cloud_sync::is_invalid_preferences_error(saved.error())) *refused = Refused::preferences;
      return saved;
    }
    if (!categories_added) return {};
    // Items of a newly selected category may have changed before the cursor: list from the start.
    const auto state_path = server::cloud_sync::sync_state_file(scope.user_root);
    auto state = server::cloud_sync::read_sync_state_for_update(state_path);
    if (!state) return fail(state.error());
    // The remembered ignored revision is dropped with the cursor, so the new listing does not
    // start with a leftover from the old position.
    state->change_cursor.reset();
    state->ignored_revision.reset();
    Status written = server::cloud_sync::write_sync_state(state_path, *state);
    if (!written) *refused = Refused::sync_record;
    return written;
  };
  auto saved = co_await guarded_commit(*scoped, commit);
  // Limited to a refused preferences write. A changed account or an unreadable sync state leaves
  // the flag at none and falls through to the general error further down.
  if (!saved && *refused == Refused::preferences) {
    TLOG_WARN(kTarget, "[cloud-storage] cannot store the new preferences: {}", saved.error().message);
    // The cloud took what the disk did not: it is given back what the disk holds, so the mode in force stays
    // the one on disk, also after a restart or on another device.
    auto undone =
        co_await cs::send_cloud_storage_request(scoped->session, net::HttpMethod::put, path, held_preferences);
    // A failed give-back is logged and does not change the answer: the page hears that the
    // preferences were not saved either way.
    if (!undone)
      TLOG_WARN(kTarget, "[cloud-storage] cannot give the cloud back the preferences on disk: {}",
                undone.error().error.full_text());
    co_return tl::unexpected(unprocessable(kPreferencesNotSavedText));
  }
  // Here the preferences are already on disk and agree with the cloud, so nothing is given back;
  // the sync record alone was not written.
  if (!saved && *refused == Refused::sync_record) {
    TLOG_WARN(kTarget, "[cloud-storage] cannot reset the sync record's cursor: {}", saved.error().message);
    co_return tl::unexpected(unprocessable(kSyncRecordNotSavedText));
  }
  if (!saved) co_return tl::unexpected(saved.error());
  // Announced after the commit, so listeners do not hear of a mode the disk refused. Preferences
  // without a text mode are stored without an announcement.
  if (committed.is_object()) {
    if (auto mode = committed.find("mode"); mode != committed.end() && mode->is_string())
      publish_sync_status(*api,
                          server::cloud_sync::new_sync_status(scoped->generation, mode->get<std::string>()));
  }
  // The page gets the cloud's answer itself, which may be null even though the sent body was
  // committed.
  co_return std::move(*answer);
}

}  // namespace tarvo::web_api
