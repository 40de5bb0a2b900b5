#include "web_api/diagnostics/diagnostics_upload_routes.h"

#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "common/async/spawn.h"
#include "common/async/task.h"
#include "server/diagnostics/diagnostics_auto_upload.h"
#include "server/diagnostics/diagnostics_upload.h"
#include "web_api/api_core.h"
#include "web_api/feature_slices.h"
#include "web_api/http/api_error.h"

namespace tarvo::web_api {

namespace diag = server::diagnostics;
using net::ServerRequest;
using net::ServerResponse;
using StatePtr = std::shared_ptr<WebServerState>;

namespace {

// The automatic upload's task, one per server.
struct DiagnosticsUploadSlots {
  std::mutex mutex;
  std::optional<async::TaskHandle> task;  // guarded by `mutex`
};

}  // namespace

async::Task<ServerResponse> post_diagnostics_logs(StatePtr state, ServerRequest request) {
  std::shared_ptr<auth::AuthManager> auth = state->api ? core(*state->api).boot.auth : nullptr;
  auto uploaded = co_await diag::upload_diagnostics_logs(auth, diag::default_diagnostics_sources());
  if (!uploaded)
    co_return api_json_response(*state, request.headers, tl::unexpected(unprocessable_error(uploaded.error())));
  // The answer's members keep their declared order, which the common answer path would sort.
  ServerResponse answer = api_json_response(*state, request.headers, ApiResult<nlohmann::json>(nlohmann::json::object()));
  answer.body = uploaded->dump();
  co_return answer;
}

void start_diagnostics_auto_upload(async::Executor executor, std::weak_ptr<WebApiState> state) {
  auto held = state.lock();
  if (!held) return;
  auto& slots = core(*held).feature_slices->get<DiagnosticsUploadSlots>();
  std::lock_guard lock(slots.mutex);
  if (slots.task) return;
  std::shared_ptr<auth::AuthManager> auth = core(*held).boot.auth;
  slots.task = async::spawn(std::move(executor), [auth]() -> async::Task<void> {
    co_await diag::run_diagnostics_auto_upload(auth, diag::default_diagnostics_sources());
  });
}

async::Task<void> stop_diagnostics_auto_upload(std::shared_ptr<WebApiState> state) {
  if (!state) co_return;
  std::optional<async::TaskHandle> task;
  {
    auto& slots = core(*state).feature_slices->get<DiagnosticsUploadSlots>();
    std::lock_guard lock(slots.mutex);
    task = slots.task;
  }
  if (!task) co_return;
  task->abort();
  (void)co_await task->join();
}

}  // namespace tarvo::web_api
