/*
 * Binds the /cloud-storage URL patterns and HTTP methods to their handlers and says, per entry,
 * how the input is read before the handler runs. Plain reads that need no handler of their own
 * share one factory, which is given the cloud path; the others name a handler with its input
 * reader and its path parameter. One handler lives here: it turns local state over to local
 * execution on a blocking thread, without a cloud request. The patterns are also matched by text
 * elsewhere, so they are more than labels.
 */
#include "web_api/cloud/cloud_storage_route_table.h"

#include <utility>

#include "common/async/run_blocking.h"
#include "storage/current_user_storage.h"
#include "web_api/api_core.h"
#include "web_api/cloud/cloud_query.h"
#include "web_api/cloud/cloud_storage_routes.h"
#include "web_api/cloud/local_state_routes.h"
#include "web_api/cloud/manual_sync.h"
#include "web_api/http/api_error.h"
#include "web_api/http/v1_guards.h"
#include "web_api/http/v1_router.h"
#include "web_api/local_execution.h"

namespace tarvo::web_api {

namespace {

using net::ServerRequest;
using net::ServerResponse;
using StatePtr = std::shared_ptr<WebServerState>;

using ItemsQuery = ReadBy<&read_cloud_storage_items_query>;

// Answers once the conversion has finished, so the page learns its real outcome. There is no
// sign-in test in the body; that condition is set where the route is registered, with
// kNeedsSignIn.
async::Task<ServerResponse> post_cloud_storage_execution_local_route(
    StatePtr state, ServerRequest request, RouteInputs<BodyOf<CloudStorageLocalExecutionRequest>, 0> in) {
  // Takes shared ownership before the work leaves this thread: the closure holds its own pointer,
  // so the storage stays alive while the conversion runs. state->api must be set, as it is
  // dereferenced here.
  std::shared_ptr<storage::CurrentUserStorage> storage = core(*state->api).user_storage;
  // Marker files are written atomically (fsync): off the I/O thread.
  auto convert = [storage, change = std::move(in.input)] {
    return convert_to_local_execution(*storage, change);
  };
  // The coroutine is suspended here while the blocking work runs, so the executor can serve other
  // requests meanwhile.
  auto converted = co_await async::run_blocking(std::move(convert));
  // Two layers can fail. The outer one is the blocking job itself, whose error is turned into an
  // API error; the inner one is the conversion's own ApiResult, which is passed on as it is, value
  // or error.
  ApiResult<nlohmann::json> answer =
      converted ? std::move(*converted) : tl::unexpected(api_error_from_join(converted.error()));
  co_return api_json_response(*state, request.headers, answer);
}

}  // namespace

// The types must agree along an entry: the reader in the angle brackets and the number of path
// parameter names have to fit the handler's RouteInputs. An entry with one name, such as
// "device_id", goes with RouteInputs<..., 1>.
void register_cloud_storage_routes(V1Router& table) {
  table.path("/cloud-storage/activity",
             {api<BodyOf<server::cloud_sync::CloudSyncActivity>>("PUT", "put_cloud_storage_activity",
                                                     put_cloud_storage_activity)});
  // The factory receives the path below the cloud's storage root, not this URL. The request's own
  // query is appended to it, so this entry needs no input reader.
  table.path("/cloud-storage/capabilities",
             {api("GET", "get_cloud_storage_capabilities", cloud_storage_get_route("capabilities"))});
  // Reads the query as a JSON object because the handler looks up a single key; the item and
  // conflict lists use ItemsQuery, which parses the same filters into one type for three routes.
  table.path("/cloud-storage/changes",
             {api<QueryValue>("GET", "get_cloud_storage_changes", get_cloud_storage_changes)});
  table.path("/cloud-storage/conflicts",
             {api<ItemsQuery>("GET", "get_cloud_storage_conflicts", get_cloud_storage_conflicts)});
  table.path("/cloud-storage/conflicts/{conflict_id}/resolve",
             {api<BodyValue>("POST", "post_cloud_storage_conflicts_resolve",
                             post_cloud_storage_conflicts_resolve, "conflict_id")});
  table.path("/cloud-storage/devices",
             {api("GET", "get_cloud_storage_devices", cloud_storage_get_route("devices"))});
  table.path("/cloud-storage/devices/{device_id}",
             {api<BodyValue>("PUT", "put_cloud_storage_devices_by_device_id",
                             put_cloud_storage_devices_by_device_id, "device_id"),
              api("DELETE", "delete_cloud_storage_devices_by_device_id",
                  delete_cloud_storage_devices_by_device_id, "device_id")});
  table.path("/cloud-storage/execution-leases", {api<BodyValue>("POST", "post_cloud_storage_execution_leases",
                                                                post_cloud_storage_execution_leases)});
  table.path("/cloud-storage/execution-local", {api_with<BodyOf<CloudStorageLocalExecutionRequest>>(
                                                   kNeedsSignIn, "POST", "post_cloud_storage_execution_local",
                                                   post_cloud_storage_execution_local_route)});
  // BodyValue accepts JSON of whatever shape, so checking the revision is left to the handler.
  table.path("/cloud-storage/ignored-revision", {api<BodyValue>("PUT", "put_cloud_storage_ignored_revision",
                                                                put_cloud_storage_ignored_revision)});
  table.path("/cloud-storage/items",
             {api<ItemsQuery>("GET", "get_cloud_storage_items", get_cloud_storage_items)});
  // The word "page" also fits the {item_id} pattern below, so this read depends on the router
  // choosing this entry for it.
  table.path("/cloud-storage/items/page",
             {api<ItemsQuery>("GET", "get_cloud_storage_items_page", get_cloud_storage_items_page)});
  // cloud_item_ahead_of_request compares the matched pattern with this text, "/api/v1" in front
  // and the placeholder included. Renaming {item_id} here alone would leave the route working but
  // stop connections from being opened ahead for it.
  table.path("/cloud-storage/items/{item_id}",
             {api<QueryValue>("GET", "get_cloud_storage_items_by_item_id", get_cloud_storage_items_by_item_id,
                              "item_id"),
              api<QueryValue>("DELETE", "delete_cloud_storage_items_by_item_id",
                              delete_cloud_storage_items_by_item_id, "item_id")});
  table.path("/cloud-storage/items/{item_id}/restore",
             {api<BodyValue>("POST", "post_cloud_storage_items_restore", post_cloud_storage_items_restore,
                             "item_id")});
  table.path("/cloud-storage/items/{item_id}/save-as",
             {api<BodyOf<CloudStorageSaveAsRequest>>("POST", "post_cloud_storage_items_save_as",
                                                     post_cloud_storage_items_save_as, "item_id")});
  // Takes the same body type as the save itself: the item id and the authorization together name
  // the running save that is to stop.
  table.path("/cloud-storage/items/{item_id}/save-as/cancel",
             {api<BodyOf<CloudStorageSaveAsRequest>>("POST", "post_cloud_storage_items_save_as_cancel",
                                                     post_cloud_storage_items_save_as_cancel, "item_id")});
  table.path("/cloud-storage/local-state",
             {api("GET", "get_cloud_storage_local_state", get_cloud_storage_local_state)});
  table.path("/cloud-storage/memory-projects/{project_id}/bind",
             {api_with<BodyOf<BindCloudMemoryProjectRequest>>(
                 kTakesPaths, "POST", "post_cloud_storage_memory_projects_bind",
                 post_cloud_storage_memory_projects_bind, "project_id")});
  // The read goes through the shared factory, while the write has its own handler because the new
  // preferences must also be stored locally under the sync lock.
  table.path("/cloud-storage/preferences",
             {api("GET", "get_cloud_storage_preferences", cloud_storage_get_route("preferences")),
              api<BodyValue>("PUT", "put_cloud_storage_preferences", put_cloud_storage_preferences)});
  table.path("/cloud-storage/status", {api("GET", "get_cloud_storage_status", get_cloud_storage_status)});
  table.path("/cloud-storage/sync", {api<BodyOf<CloudStorageSyncRequest>>("POST", "post_cloud_storage_sync",
                                                                          post_cloud_storage_sync)});
  table.path("/cloud-storage/usage",
             {api("GET", "get_cloud_storage_usage", cloud_storage_get_route("usage"))});
}

}  // namespace tarvo::web_api
