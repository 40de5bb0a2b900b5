#pragma once
// The local-file routes: a file on this machine named by absolute path previewed or opened with its
// application, and what the user copied taken from the clipboard as a chat attachment.
#include <memory>
#include <string>

#include "common/async/task_fwd.h"
#include "common/json_record.h"
#include "net/http_server.h"
#include "web_api/http/route_inputs.h"
#include "web_api/http/web_server_state.h"

namespace tarvo::web_api {

struct LocalPathRequest {
  std::string path;
  static auto json_record() {
    return tarvo::record("LocalPathRequest", tarvo::field("path", &LocalPathRequest::path));
  }
};
using LocalFilePreviewRequest = LocalPathRequest;

// The path resolved (trimmed, either separator) to an existing regular file, then its preview answer.
InputRouteHandler<BodyOf<LocalFilePreviewRequest>, 0> post_local_files_preview;
// The path as sent, a file or a folder, opened with its default application; answers null.
InputRouteHandler<BodyOf<LocalPathRequest>, 0> post_local_files_open;
// The copied files, or the copied picture saved under the data home's tmp/clipboard, or "empty".
RouteHandler post_local_files_clipboard;

}  // namespace tarvo::web_api
