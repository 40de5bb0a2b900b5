/*
 * Brings the global skills up to date for the signed-in account, on request or on a timer.
 * post_skills_sync wraps the request's source in a background job, and the scheduled loop calls
 * its runner; both lead to run_skill_sync, where the lock in SkillSyncControl lets one run through
 * at a time. A run ties itself to one account, by its session keys and its data folder, before it
 * hands paths and a key fetch to sync_global_skills. The loop's task handle lives in the same
 * control: start_scheduled_skill_sync puts it there and stop_scheduled_skill_sync takes it out,
 * aborts and joins it.
 */
#include "web_api/skills/skill_sync.h"

#include <boost/asio/this_coro.hpp>

#include <string>
#include <utility>

#include "auth/auth_manager.h"
#include "auth/cloud_endpoints.h"
#include "common/async/interval.h"
#include "common/async/run_blocking.h"
#include "common/async/runtime.h"
#include "common/async/spawn.h"
#include "common/async/task.h"
#include "common/json_record.h"
#include "common/program_version.h"
#include "llm/gateway.h"
#include "llm/gateway_auth.h"
#include "logging/logging.h"
#include "plugin/skill/global_sync.h"
#include "storage/app_settings.h"
#include "storage/current_user_storage.h"
#include "storage/file_store/file_store.h"
#include "storage/global_skills_state.h"
#include "web_api/api_core.h"
#include "web_api/host_services.h"
#include "web_api/http/extractors.h"
#include "web_api/http/web_server_state.h"
#include "web_api/jobs/job_table.h"
#include "web_api/skills/skill_route_support.h"
#include "web_api/skills/skill_routes.h"

namespace tarvo::web_api {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr std::string_view kTarget = "app_lib::web_api::skill_sync";
// Counted from the end of the kept run: one that finished at 12:00:00 still answers at 12:00:29,
// and at 12:00:30 a new sync starts.
constexpr auto kStartupReuse = 30s;
constexpr auto kSchedulePeriod = 30min;

ApiError failed(std::string message) { return unprocessable_error(std::move(message)); }

// The text a run ends with when the account it began for is no longer the one signed in.
constexpr std::string_view kSkillSyncAccountText = "账号已切换，已取消旧账号的技能同步";

// A coroutine with `keys` as its own parameter, so the task it returns holds the key source itself
// and does not depend on the closure that called it.
async::Task<Result<std::string>> next_key(std::shared_ptr<llm::SessionKeySource> keys) {
  co_return co_await keys->get_session_key();
}

json result_json(const plugin::skill::SkillSyncResult& result) {
  json out = json::object();
  out["changed"] = result.changed;
  out["installed"] = result.installed;
  out["skipped"] = result.skipped;
  out["updated"] = result.updated;
  return out;
}

// Borrows JSON's escaping for the quotes: a"b becomes "a\"b". The text has to be valid UTF-8,
// since dump() throws on anything else by default.
std::string quoted(const std::string& text) { return json(text).dump(); }

// The error as the scheduled sync's warn line shows it: the variant's name and its fields.
std::string debug_form(const ApiError& error) {
  auto code = [&] { return error.code ? "Some(" + quoted(*error.code) + ")" : std::string("None"); };
  switch (error.kind) {
    case ApiError::Kind::Unprocessable:
      return "Invalid(" + quoted(error.message) + ")";
    case ApiError::Kind::Status:
      // Status 502 with no code and the message "bad" reads: Upstream { status: 502, code: None,
      // message: "bad" }.
      return "Upstream { status: " + std::to_string(error.status) + ", code: " + code() +
             ", message: " + quoted(error.message) + " }";
    case ApiError::Kind::Retryable:
      return "UpstreamRetry { status: " + std::to_string(error.status) + ", code: " + code() +
             ", message: " + quoted(error.message) + ", retry_after_seconds: " +
             std::to_string(error.retry_after_seconds) + " }";
  }
  return quoted(error.message);
}

}  // namespace

bool skill_auto_sync_enabled(const std::map<std::string, std::string>& settings) {
  auto it = settings.find("skillAutoSyncEnabled");
  // The comparison is exact, so "True" or "1" switches the sync off; a missing key leaves it on.
  return it == settings.end() || it->second == "true";
}

async::Task<ApiResult<json>> run_skill_sync(std::shared_ptr<WebApiState> state, json request) {
  // contains() comes before the subscript because operator[] on a non-const object would insert a
  // missing "source" as null, and is_string() because get<std::string>() throws on another type.
  const bool startup = request.is_object() && request.contains("source") && request["source"].is_string() &&
                       request["source"].get<std::string>() == "startup";
  SkillSyncControl& control = *host_services(*state).skill_sync;
  // Held until the run returns, across every await below. Of two "startup" runs that arrive
  // together, the second waits here and then finds the first one's kept result.
  auto guard = co_await control.lock.lock();

  if (startup && control.last_startup) {
    const auto now = control.now();
    const auto finished = control.last_startup->first;
    // A finish time ahead of the clock, as after the clock was set back, counts as fresh too.
    if (finished > now || now - finished < kStartupReuse) co_return control.last_startup->second;
  }

  std::shared_ptr<auth::AuthManager> auth = core(*state).boot.auth;
  if (!auth) co_return tl::unexpected(failed("not logged in: 未登录"));
  // The account is fixed here, once; the keys and the folder check below are both measured against
  // this pair.
  auto owner = co_await auth->current_account_ids();
  if (!owner) co_return tl::unexpected(failed("not logged in: 未登录"));
  // Every request of the run goes under this account's keys; once it signs out the next one is not sent.
  const auto keys = llm::account_session_keys(auth, owner->first, owner->second);
  auto key = co_await keys->get_session_key();
  // The sign-out is recognised by its exact message text, here and again after the sync. Wrapping
  // or rewording that message on the way would turn the account-switched answer into a general
  // failure.
  if (!key && key.error().message() == llm::kOwnerSignedOutText)
    co_return tl::unexpected(failed(std::string(kSkillSyncAccountText)));
  if (!key) co_return tl::unexpected(failed("not logged in: " + key.error().message()));
  if (!core(*state).user_storage) co_return tl::unexpected(failed(kNotSignedInText));
  auto paths = core(*state).user_storage->require_paths();
  if (!paths) co_return tl::unexpected(api_error_from_general_error(paths.error()));
  // The folder is the same account's: a switch between the two reads ends the run here.
  const auto folder_owner = core(*state).user_storage->current_user_key();
  if (!folder_owner || folder_owner->tenant_id != owner->first || folder_owner->user_id != owner->second)
    co_return tl::unexpected(failed(std::string(kSkillSyncAccountText)));

  const fs::path home = skill_data_home(*state);
  plugin::skill::SkillSyncConfig config;
  config.state_path = home / "global" / "state.json";
  config.downloads_dir = home / "global" / "downloads" / "skills";
  config.prepared_dir = home / "global" / "prepared" / "skills";
  config.global_skills_dir = home / "skills";
  config.skill_roots = {paths->user_root / "skills", home / "skills"};
  config.user_skills_dir = paths->user_root / "skills";
  config.write_state = storage::write_global_skills_state;
  std::string base = auth::resolve_cloud_base_urls(is_beta_version()).tenant;

  plugin::skill::SessionKeyFetch fetch = [keys] { return next_key(keys); };
  auto synced =
      co_await plugin::skill::sync_global_skills(std::move(config), std::move(base), std::move(fetch));
  if (!synced && synced.error().message() == llm::kOwnerSignedOutText)
    co_return tl::unexpected(failed(std::string(kSkillSyncAccountText)));
  if (!synced) co_return tl::unexpected(failed(synced.error().message()));
  json result = result_json(*synced);
  // The clock is read again so that the reuse time starts at the finish: after a sync of 40
  // seconds, a time taken at its start would already be too old. Failed runs have returned above
  // and leave the earlier entry alone.
  if (startup) control.last_startup = std::make_pair(control.now(), result);
  co_return result;
}

async::Task<JobOutcome> skill_sync_job_work(std::shared_ptr<WebApiState> state, json request) {
  auto outcome = co_await run_skill_sync(std::move(state), std::move(request));
  // A job's error is plain text, so the kind, status and code of the ApiError are dropped here.
  if (!outcome) co_return tl::unexpected(outcome.error().message);
  co_return std::move(*outcome);
}

async::Task<net::ServerResponse> post_skills_sync(std::shared_ptr<WebServerState> state,
                                                  net::ServerRequest request, SkillSyncInput in) {
  std::optional<std::string> source;
  if (in.input) source = std::move(in.input->source);
  std::shared_ptr<WebApiState> api = state->api;

  json sync_request = json::object();
  // A request without a body or source sends null, which run_skill_sync does not take for
  // "startup", so it does a full sync.
  sync_request["source"] = source ? json(*source) : json(nullptr);
  // The closure owns `api` and the request, because the work may still run after this handler has
  // answered with the job's record.
  JobWork work = [api, sync_request]() { return skill_sync_job_work(api, sync_request); };
  JobRecord record = co_await start_background_job(api, kSkillSyncJobKind, std::move(work));
  co_return api_json_response(*state, request.headers, job_response(record));
}

async::Task<void> scheduled_skill_sync(std::weak_ptr<WebApiState> weak, async::Clock& clock, SkillSyncRunner runner) {
  // Started at 12:00, the loop first considers a sync at 12:30.
  async::Interval interval(kSchedulePeriod, async::MissedTicks::Skip, clock);
  // The first tick comes at once: it only starts the schedule.
  (void)co_await interval.tick();
  for (;;) {
    (void)co_await interval.tick();
    // Locked after the wait and released at the end of each pass, so the half hour between ticks
    // does not keep the state alive. Once the state is gone, the loop ends.
    std::shared_ptr<WebApiState> state = weak.lock();
    if (!state) co_return;
    auto store = core(*state).user_storage ? core(*state).user_storage->file_store() : nullptr;
    // Being signed out skips this tick only; an account that signs in later is picked up by the
    // next one.
    if (!store) {
      TLOG_DEBUG(kTarget, "[web-api] scheduled skill sync skipped: not logged in");
      continue;
    }
    const fs::path root = store->root();
    // Only the path is needed from here on, so the store is let go before the settings read and
    // the sync, which may take long.
    store.reset();
    auto read = [root] { return storage::read_app_settings_map(root); };
    auto settings = co_await async::run_blocking(std::move(read));
    // An unreadable settings file counts as the defaults, and those keep the sync on.
    const bool enabled = !settings || skill_auto_sync_enabled(*settings);
    if (!enabled) {
      TLOG_DEBUG(kTarget, "[web-api] scheduled skill sync skipped: setting disabled");
      continue;
    }
    TLOG_INFO(kTarget, "[web-api] scheduled skill sync starting");
    json sync_request = json::object();
    // Any source but "startup" neither reads nor replaces the kept startup result. A failure is
    // only logged, and the next tick tries again.
    sync_request["source"] = "scheduled";
    auto outcome = co_await runner(state, std::move(sync_request));
    if (outcome)
      TLOG_INFO(kTarget, "[web-api] scheduled skill sync completed");
    else
      TLOG_WARN(kTarget, "[web-api] scheduled skill sync failed: {}", debug_form(outcome.error()));
  }
}

void start_scheduled_skill_sync(async::Executor executor, const std::shared_ptr<WebApiState>& state) {
  if (!state || !host_services(*state).skill_sync) return;
  // The loop has no end of its own, so a strong pointer in its task would hold the state for as
  // long as it runs.
  std::weak_ptr<WebApiState> weak = state;
  auto task = [weak]() -> async::Task<void> {
    SkillSyncRunner runner = run_skill_sync;
    co_await scheduled_skill_sync(weak, async::system_clock(), std::move(runner));
  };
  host_services(*state).skill_sync->schedule = async::spawn(std::move(executor), std::move(task));
}

async::Task<void> stop_scheduled_skill_sync(std::shared_ptr<WebApiState> state) {
  if (!state || !host_services(*state).skill_sync) co_return;
  // Taking the handle out leaves an empty one in the control. The join after the abort makes the
  // caller wait until the loop has really ended.
  async::TaskHandle handle = std::exchange(host_services(*state).skill_sync->schedule, async::TaskHandle{});
  handle.abort();
  (void)co_await handle.join();
  // The handle holds a strand of the server's executor: it goes now, not with a state that may outlive it.
}

}  // namespace tarvo::web_api
