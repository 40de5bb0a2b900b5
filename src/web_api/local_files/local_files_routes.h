#pragma once
// The local-file routes: a file on this machine named by absolute path previewed or opened with its
// application, shown in the file manager or copied elsewhere, a picture made ready for a chat message,
// and what the user copied taken from the clipboard as a chat attachment.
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

struct PrepareChatImageRequest {
  std::string file_path;
  bool compress = true;  // absent: true; null is not a boolean and is refused by the body reader
  static auto json_record() {
    return tarvo::record("PrepareChatImageRequest",
                         tarvo::field("filePath", &PrepareChatImageRequest::file_path),
                         tarvo::field("compress", &PrepareChatImageRequest::compress).or_default());
  }
};

struct LocalSaveAsRequest {
  std::string path;
  std::string destination_path;
  static auto json_record() {
    return tarvo::record("LocalSaveAsRequest", tarvo::field("path", &LocalSaveAsRequest::path),
                         tarvo::field("destinationPath", &LocalSaveAsRequest::destination_path));
  }
};

// The path resolved (trimmed, either separator) to an existing regular file, then its preview answer.
InputRouteHandler<BodyOf<LocalFilePreviewRequest>, 0> post_local_files_preview;
// The path as sent, a file or a folder, opened with its default application; answers null.
InputRouteHandler<BodyOf<LocalPathRequest>, 0> post_local_files_open;
// The copied files, or the copied picture saved under the data home's tmp/clipboard, or "empty".
RouteHandler post_local_files_clipboard;
// The picture resolved like a preview path, then made ready for a chat message in the data home's
// chat_attachments (a smaller copy where that pays off); every preparation problem is a 200 answer.
InputRouteHandler<BodyOf<PrepareChatImageRequest>, 0> post_local_files_prepare_chat_image;
// The file, exactly as sent, shown selected in the file manager; answers null.
InputRouteHandler<BodyOf<LocalPathRequest>, 0> post_local_files_reveal;
// The file copied to the destination (replacing a file there); answers the destination as sent.
InputRouteHandler<BodyOf<LocalSaveAsRequest>, 0> post_local_files_save_as;

}  // namespace tarvo::web_api
