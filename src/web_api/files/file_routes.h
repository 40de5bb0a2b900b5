#pragma once
// The handlers of a conversation's files (by file id), of its workspace binding and of its workspace
// folder (by relative path), and POST /api/file, the download of a local file for the browser.
#include <memory>

#include "common/async/task_fwd.h"
#include "net/http_server.h"

namespace tarvo::web_api {

struct WebServerState;

#define TARVO_FILE_ROUTE(name) \
  async::Task<net::ServerResponse> name(std::shared_ptr<WebServerState> state, net::ServerRequest request)

TARVO_FILE_ROUTE(get_conversations_files_download);
TARVO_FILE_ROUTE(get_conversations_files_preview);
TARVO_FILE_ROUTE(post_conversations_files_open);
TARVO_FILE_ROUTE(post_conversations_files_reveal);
TARVO_FILE_ROUTE(post_conversations_files_save_as);

TARVO_FILE_ROUTE(get_conversations_workspace);
TARVO_FILE_ROUTE(put_conversations_workspace);
TARVO_FILE_ROUTE(delete_conversations_workspace);

TARVO_FILE_ROUTE(post_conversations_workspace_open);
TARVO_FILE_ROUTE(get_conversations_generated_files);
TARVO_FILE_ROUTE(post_conversations_workspace_artifacts_resolve);

TARVO_FILE_ROUTE(get_conversations_workspace_directory);
TARVO_FILE_ROUTE(get_conversations_workspace_files_preview);
TARVO_FILE_ROUTE(get_conversations_workspace_files_download);
TARVO_FILE_ROUTE(post_conversations_workspace_files_open);

// The outer route: no request id on any answer.
TARVO_FILE_ROUTE(post_file);

#undef TARVO_FILE_ROUTE

}  // namespace tarvo::web_api
