#pragma once
// GET (and HEAD) /api/v1/previews/{capability}/{*path}: the files behind the preview answers' URLs.
#include <memory>

#include "common/async/task_fwd.h"
#include "net/http_server.h"

namespace tarvo::web_api {

struct WebServerState;

// The origin check first (403 "origin forbidden"), then the capability's file as the loopback preview
// server answers it, unchanged: no JSON, no CORS headers of the API's own.
async::Task<net::ServerResponse> get_previews(std::shared_ptr<WebServerState> state,
                                              net::ServerRequest request);

}  // namespace tarvo::web_api
