// PUT /cloud-storage/activity: a front-end client's report of what its user is doing, kept for the sync
// engine in the process-wide activity registry.
#include <nlohmann/json.hpp>

#include "common/async/task.h"
#include "server/cloud_sync/cloud_sync_activity.h"
#include "storage/current_user_storage.h"
#include "web_api/api_core.h"
#include "web_api/cloud/cloud_storage_routes.h"
#include "web_api/http/api_error.h"

namespace tarvo::web_api {

async::Task<net::ServerResponse> put_cloud_storage_activity(std::shared_ptr<WebServerState> state,
                                                            net::ServerRequest request, ActivityInput in) {
  // In memory only, and short: it runs right here.
  std::shared_ptr<storage::CurrentUserStorage> storage =
      state->api ? core(*state->api).user_storage : nullptr;
  const std::uint64_t generation = storage ? storage->scope_generation() : 0;
  (void)server::cloud_sync::cloud_sync_activity_registry().report(std::move(in.input), generation);
  co_return api_json_response(*state, request.headers, nlohmann::json{{"updated", true}});
}

}  // namespace tarvo::web_api
