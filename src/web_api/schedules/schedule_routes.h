#pragma once
// The schedule routes: the list (one status, the organizer and a text filter), one schedule read,
// cancelled, restored or run once now, and its firings listed, skipped and unskipped.
#include <memory>
#include <optional>
#include <string>

#include "common/async/task.h"
#include "common/json_record.h"
#include "net/http_server.h"
#include "web_api/server/route_inputs.h"
#include "web_api/server/web_server_state.h"

namespace tarvo::web_api {

struct OccurrenceListQuery {
  std::optional<std::string> limit;
  static auto json_record() {
    using tarvo::field;
    return tarvo::record("OccurrenceListQuery", field("limit", &OccurrenceListQuery::limit));
  }
};

async::Task<net::ServerResponse> get_schedules(std::shared_ptr<WebServerState> state, net::ServerRequest request);
async::Task<net::ServerResponse> get_schedules_by_schedule_id(std::shared_ptr<WebServerState> state,
                                                              net::ServerRequest request,
                                                              RouteInputs<NoInput, 1> in);
async::Task<net::ServerResponse> get_schedules_occurrences(std::shared_ptr<WebServerState> state,
                                                           net::ServerRequest request,
                                                           RouteInputs<QueryOf<OccurrenceListQuery>, 1> in);
async::Task<net::ServerResponse> post_schedules_occurrences_skip(std::shared_ptr<WebServerState> state,
                                                                 net::ServerRequest request);
async::Task<net::ServerResponse> post_schedules_occurrences_unskip(std::shared_ptr<WebServerState> state,
                                                                   net::ServerRequest request);
async::Task<net::ServerResponse> delete_schedules_by_schedule_id(std::shared_ptr<WebServerState> state,
                                                                 net::ServerRequest request,
                                                                 RouteInputs<NoInput, 1> in);
async::Task<net::ServerResponse> post_schedules_cancel(std::shared_ptr<WebServerState> state,
                                                       net::ServerRequest request,
                                                       RouteInputs<NoInput, 1> in);
async::Task<net::ServerResponse> post_schedules_restore(std::shared_ptr<WebServerState> state,
                                                        net::ServerRequest request,
                                                        RouteInputs<NoInput, 1> in);
async::Task<net::ServerResponse> post_schedules_runs(std::shared_ptr<WebServerState> state,
                                                     net::ServerRequest request, RouteInputs<NoInput, 1> in);

}  // namespace tarvo::web_api
