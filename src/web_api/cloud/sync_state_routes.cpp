// The routes over the sync engine's own records: the status the front end shows, and the cloud revision
// whose pending changes the user chose to ignore.
#include <nlohmann/json.hpp>

#include "common/async/run_blocking.h"
#include "common/async/task.h"
#include "server/cloud_sync/cloud_sync_lock.h"
#include "server/cloud_sync/cloud_sync_status.h"
#include "server/cloud_sync/cloud_sync_wakeup.h"
#include "server/cloud_sync/sync_preferences.h"
#include "server/cloud_sync/sync_state_file.h"
#include "storage/current_user_storage.h"
#include "web_api/api_core.h"
#include "web_api/cloud/cloud_storage_ops.h"
#include "web_api/cloud/cloud_storage_routes.h"
#include "web_api/cloud/manual_sync.h"
#include "web_api/http/api_error.h"

namespace tarvo::web_api {

namespace {

namespace sync = server::cloud_sync;
using nlohmann::json;

// 1 to 64 ASCII digits, kept as text (leading zeros and all).
bool is_valid_revision(const std::string& revision) {
  // The text is never turned into a number: 64 digits are far beyond a 64-bit integer, which holds
  // at most 20. So "007" passes and stays "007", while "", "-1" and "12a" are refused.
  if (revision.empty() || revision.size() > 64) return false;
  for (char c : revision)
    if (c < '0' || c > '9') return false;
  return true;
}

// A body that is no object, lacks the key or holds a number such as 42 gives the empty text.
// is_valid_revision refuses that later, so a malformed body and a malformed revision get the same
// answer.
std::string revision_of(const json& body) {
  if (!body.is_object()) return {};
  auto it = body.find("revision");
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Under the account check: the revision checked, then stored as ignoredRevision with the rest kept.
ApiResult<void> store_ignored_revision(const ScopedUserKey& captured, const std::string& revision) {
  // The guard is held through the read and the write below, so the account check covers the whole
  // update of its file.
  auto guard = captured.storage->read_guard();
  const storage::UserScope* scope = guard.scope();
  if (scope == nullptr || !guard.is_current(captured.key, captured.generation))
    return tl::unexpected(unprocessable_error(kCloudCommitAccountText));
  if (!is_valid_revision(revision)) return tl::unexpected(unprocessable_error("云端变更游标无效"));
  const auto path = sync::sync_state_file(scope->user_root);
  // An unreadable state ends the call here, before the write. Going on with an empty one would
  // replace the stored items and cursor with a file that knows only the ignored revision.
  auto state = sync::read_sync_state_for_update(path);
  if (!state) return tl::unexpected(api_error_from_general_error(state.error()));
  state->ignored_revision = revision;
  if (auto written = sync::write_sync_state(path, *state); !written)
    return tl::unexpected(api_error_from_general_error(written.error()));
  return {};
}

// The mode of the status already shown to this account, else its stored preference, else "off".
std::string idle_mode(const storage::CurrentUserStorage& storage, std::uint64_t generation) {
  if (auto mode = sync::cloud_sync_status().mode_for(generation)) return *mode;
  if (auto paths = storage.paths())
    if (auto stored = sync::parse_sync_preferences(paths->user_root)) return stored->mode;
  return "off";
}

}  // namespace

async::Task<net::ServerResponse> get_cloud_storage_status(std::shared_ptr<WebServerState> state,
                                                          net::ServerRequest request) {
  std::shared_ptr<storage::CurrentUserStorage> storage =
      state->api ? core(*state->api).user_storage : nullptr;
  // Without storage the generation is 0 and a status is still answered, so a page can ask before
  // anyone has signed in.
  const std::uint64_t generation = storage ? storage->scope_generation() : 0;
  // A page that asks before the periodic sync has set the account up still sees the last run's failure.
  if (storage && !sync::cloud_sync_status().run_failure_known(generation)) {
    // The result is dropped on purpose: if the restore does not run, the page still gets the
    // status as it stands.
    auto restore = [storage, generation] { sync::restore_run_failure_once(*storage, generation); };
    (void)co_await async::run_blocking(std::move(restore));
  }
  co_return api_json_response(*state, request.headers, sync::sync_status_value(generation));
}

async::Task<net::ServerResponse> put_cloud_storage_ignored_revision(std::shared_ptr<WebServerState> state,
                                                                    net::ServerRequest request,
                                                                    RouteInputs<BodyValue, 0> in) {
  const std::string revision = revision_of(in.input);
  // Held to the end of the coroutine, so the state file's read and rewrite cannot interleave with
  // another holder of this lock. The account is read after the wait, not before it.
  auto sync_lock = co_await server::cloud_sync::cloud_sync_lock().lock();
  auto captured = require_current_user_key(state->api);
  if (!captured)
    co_return api_json_response(*state, request.headers, ApiResult<json>(tl::unexpected(captured.error())));
  // The mode is fetched in the same job because it may have to be read from the preferences file.
  // A failed store returns before that, and then no status is recorded or published.
  auto store = [captured = *captured, revision]() -> ApiResult<std::string> {
    if (auto stored = store_ignored_revision(captured, revision); !stored)
      return tl::unexpected(stored.error());
    return idle_mode(*captured.storage, captured.generation);
  };
  auto ran = co_await async::run_blocking(std::move(store));
  ApiResult<std::string> mode = ran ? std::move(*ran) : tl::unexpected(api_error_from_join(ran.error()));
  if (!mode)
    co_return api_json_response(*state, request.headers, ApiResult<json>(tl::unexpected(mode.error())));
  // The order matters: the status is recorded first, since the value published below is read back
  // for the same generation and would otherwise still be the old one.
  sync::record_sync_status(captured->generation, sync::idle_sync_summary(*mode), 0, std::nullopt);
  server::cloud_sync::cloud_sync_wakeup().notify_one();
  publish_sync_status(*state->api, sync::sync_status_value(captured->generation));
  // Echoes the revision as text, exactly as it was stored.
  co_return api_json_response(*state, request.headers, json{{"ignoredRevision", revision}});
}

async::Task<net::ServerResponse> post_cloud_storage_sync(std::shared_ptr<WebServerState> state,
                                                         net::ServerRequest request,
                                                         RouteInputs<BodyOf<CloudStorageSyncRequest>, 0> in) {
  // A missing itemIds becomes an empty list, which run_manual_cloud_sync takes as no selection. So
  // leaving the field out and sending [] both sync all items, not none.
  auto result = co_await run_manual_cloud_sync(in.input.item_ids.value_or(std::vector<std::string>{}),
                                               state->api, in.input.force_apply);
  co_return api_json_response(*state, request.headers, result);
}

async::Task<net::ServerResponse> put_cloud_storage_devices_by_device_id(std::shared_ptr<WebServerState> state,
                                                                        net::ServerRequest request,
                                                                        RouteInputs<BodyValue, 1> in) {
  // The id is checked before anything is sent. With a result of "abc" the body is put to
  // "devices/abc".
  auto id = cloud_path_id(in.params[0]);
  if (!id) co_return api_json_response(*state, request.headers, ApiResult<nlohmann::json>(tl::unexpected(id.error())));
  auto result = co_await cloud_storage_put_and_commit(state->api, "devices/" + *id, std::move(in.input));
  co_return api_json_response(*state, request.headers, result);
}

async::Task<net::ServerResponse> put_cloud_storage_preferences(std::shared_ptr<WebServerState> state,
                                                              net::ServerRequest request, RouteInputs<BodyValue, 0> in) {
  // The body is handed on whole; this route checks none of its fields.
  auto result = co_await cloud_storage_put_and_commit(state->api, "preferences", std::move(in.input));
  co_return api_json_response(*state, request.headers, result);
}

}  // namespace tarvo::web_api
