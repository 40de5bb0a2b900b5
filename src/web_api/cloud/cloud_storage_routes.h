#pragma once
// The cloud-storage routes over the account-guarded operations: reads, item and device deletes, restore,
// conflict resolution, execution leases, and the save-as download to a location the desktop program
// authorised (with its cancel).
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/async/task_fwd.h"
#include "common/json_record.h"
#include "net/http_server.h"
#include "net/router.h"
#include "server/cloud_sync/cloud_sync_activity.h"
#include "web_api/cloud/cloud_query.h"
#include "web_api/http/route_inputs.h"
#include "web_api/http/web_server_state.h"

namespace tarvo::web_api {

struct CloudStorageSaveAsRequest {
  std::string save_authorization;  // "saveAuthorization"

  static auto json_record() {
    return tarvo::record("CloudStorageSaveAsRequest",
                         tarvo::field("saveAuthorization", &CloudStorageSaveAsRequest::save_authorization));
  }
};

using ItemsQueryInput = RouteInputs<ReadBy<&read_cloud_storage_items_query>, 0>;
using SaveAsInput = RouteInputs<BodyOf<CloudStorageSaveAsRequest>, 1>;  // item_id
using ActivityInput = RouteInputs<BodyOf<server::cloud_sync::CloudSyncActivity>, 0>;

using CloudRouteHandler =
    std::function<async::Task<net::ServerResponse>(std::shared_ptr<WebServerState>, net::ServerRequest)>;

// GET of the cloud path (the request's query passed on); "preferences" is also stored locally.
CloudRouteHandler cloud_storage_get_route(std::string cloud_path);

// The reads whose cloud query is built from the front end's (only the values the cloud knows, encoded).
async::Task<net::ServerResponse> get_cloud_storage_items(std::shared_ptr<WebServerState> state,
                                                         net::ServerRequest request, ItemsQueryInput in);
async::Task<net::ServerResponse> get_cloud_storage_items_page(std::shared_ptr<WebServerState> state,
                                                              net::ServerRequest request, ItemsQueryInput in);
InputRouteHandler<QueryValue, 0> get_cloud_storage_changes;
async::Task<net::ServerResponse> get_cloud_storage_conflicts(std::shared_ptr<WebServerState> state,
                                                             net::ServerRequest request, ItemsQueryInput in);
// The item's content streamed through as a download, the account tested before every chunk. It takes what
// the request has under way (cloud_item_ahead_of_request): its connection to the cloud, and the thread that
// drives the exchange and writes the answer.
InputRouteHandler<QueryValue, 1> get_cloud_storage_items_by_item_id;
// What a request line asks for before its request is admitted (HttpServerOptions::ahead_of_request): for a
// GET that `routes` gives to the item content route, a connection to the cloud and one of the runtime's
// connection threads to serve it on; nothing for any other request.
net::AheadOfRequest cloud_item_ahead_of_request(const net::Router& routes, std::string_view method,
                                                std::string_view target);
// "attachment; filename=\"<name>\"" with "\\" and "\"" made "_", or none when that is no valid header value.
std::optional<std::string> cloud_content_disposition(std::string_view file_name);

// A client's activity report into the sync engine's registry; {"updated": true} once the body was read.
async::Task<net::ServerResponse> put_cloud_storage_activity(std::shared_ptr<WebServerState> state,
                                                            net::ServerRequest request, ActivityInput in);

// The sync status the signed-in account last published (the blank status for another account).
RouteHandler get_cloud_storage_status;
// {"revision": 1-64 ASCII digits} stored as the sync state's ignoredRevision, then the idle status.
InputRouteHandler<BodyValue, 0> put_cloud_storage_ignored_revision;
InputRouteHandler<BodyValue, 1> put_cloud_storage_devices_by_device_id;
// The new preferences through the cloud, then stored locally under the sync lock (cloud_storage_put_and_commit).
InputRouteHandler<BodyValue, 0> put_cloud_storage_preferences;
struct CloudStorageSyncRequest;
// One manual sync cycle ({"forceApply", "itemIds"?}): the summary, or the cycle's error.
InputRouteHandler<BodyOf<CloudStorageSyncRequest>, 0> post_cloud_storage_sync;

InputRouteHandler<QueryValue, 1> delete_cloud_storage_items_by_item_id;
InputRouteHandler<NoInput, 1> delete_cloud_storage_devices_by_device_id;
InputRouteHandler<BodyValue, 1> post_cloud_storage_items_restore;
InputRouteHandler<BodyValue, 1> post_cloud_storage_conflicts_resolve;
InputRouteHandler<BodyValue, 0> post_cloud_storage_execution_leases;
async::Task<net::ServerResponse> post_cloud_storage_items_save_as(std::shared_ptr<WebServerState> state,
                                                                  net::ServerRequest request, SaveAsInput in);
async::Task<net::ServerResponse> post_cloud_storage_items_save_as_cancel(
    std::shared_ptr<WebServerState> state, net::ServerRequest request, SaveAsInput in);

}  // namespace tarvo::web_api
