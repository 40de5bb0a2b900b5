#pragma once
// GET /workplace-directory: the cloud's template catalog of one language, from the directory cache while
// it is fresh, from a stale cache while a background refresh runs, else from the cloud.
#include <memory>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "common/async/task_fwd.h"
#include "net/http_server.h"
#include "web_api/http/route_inputs.h"
#include "web_api/http/web_server_state.h"

namespace tarvo::web_api {

struct WorkplaceDirectoryQuery {
  std::optional<std::string> lang;
  bool force_refresh = false;
};

// `lang` as text; `forceRefresh` only "true" or "false". Refusals come before the origin check.
tl::expected<WorkplaceDirectoryQuery, Rejection> directory_query(const net::ServerRequest& request);
using DirectoryQuery = ReadBy<&directory_query>;
using DirectoryInput = RouteInputs<DirectoryQuery, 0>;

async::Task<net::ServerResponse> get_workplace_directory(std::shared_ptr<WebServerState> state,
                                                         net::ServerRequest request, DirectoryInput in);

}  // namespace tarvo::web_api
