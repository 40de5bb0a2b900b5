#pragma once
// The handlers of a conversation's files (by file id), of its workspace binding and of its workspace
// folder (by relative path), and POST /api/file, the download of a local file for the browser.
#include <memory>
#include <optional>
#include <string>

#include "common/async/task_fwd.h"
#include "common/json_record.h"
#include "net/http_server.h"
#include "web_api/http/route_inputs.h"

namespace tarvo::web_api {

struct WebServerState;

// The inputs the file routes' bindings read, after "conversation_id" (and "file_id").
struct FileDownloadQuery {
  std::optional<std::string> file_name;
  static auto json_record() {
    return tarvo::record("DownloadQuery", tarvo::field("fileName", &FileDownloadQuery::file_name));
  }
};

struct WorkspaceFileQuery {
  std::string path;
  std::optional<std::string> file_name;
  static auto json_record() {
    return tarvo::record("WorkspaceFileQuery", tarvo::field("path", &WorkspaceFileQuery::path),
                         tarvo::field("fileName", &WorkspaceFileQuery::file_name));
  }
};

struct FileSaveAsRequest {
  std::string destination_path;
  static auto json_record() {
    return tarvo::record("SaveAsRequest",
                         tarvo::field("destinationPath", &FileSaveAsRequest::destination_path))
        .accept_array();
  }
};

struct WorkspacePathRequest {
  std::string path;
  static auto json_record() {
    return tarvo::record("WorkspacePathRequest", tarvo::field("path", &WorkspacePathRequest::path))
        .accept_array();
  }
};

struct WorkspaceArtifactResolveRequest {
  std::string artifact_path;
  static auto json_record() {
    return tarvo::record("WorkspaceArtifactResolveRequest",
                         tarvo::field("artifactPath", &WorkspaceArtifactResolveRequest::artifact_path))
        .accept_array();
  }
};

InputRouteHandler<QueryOf<FileDownloadQuery>, 2> get_conversations_files_download;
InputRouteHandler<NoInput, 2> get_conversations_files_preview;
InputRouteHandler<NoInput, 2> post_conversations_files_open;
InputRouteHandler<NoInput, 2> post_conversations_files_reveal;
InputRouteHandler<BodyOf<FileSaveAsRequest>, 2> post_conversations_files_save_as;

InputRouteHandler<NoInput, 1> get_conversations_workspace;
InputRouteHandler<BodyOf<WorkspacePathRequest>, 1> put_conversations_workspace;
InputRouteHandler<NoInput, 1> delete_conversations_workspace;

InputRouteHandler<NoInput, 1> post_conversations_workspace_open;
InputRouteHandler<NoInput, 1> get_conversations_generated_files;
InputRouteHandler<BodyOf<WorkspaceArtifactResolveRequest>, 1> post_conversations_workspace_artifacts_resolve;

InputRouteHandler<QueryOf<WorkspaceFileQuery>, 1> get_conversations_workspace_directory;
InputRouteHandler<QueryOf<WorkspaceFileQuery>, 1> get_conversations_workspace_files_preview;
InputRouteHandler<QueryOf<WorkspaceFileQuery>, 1> get_conversations_workspace_files_download;
InputRouteHandler<QueryOf<WorkspaceFileQuery>, 1> post_conversations_workspace_files_open;

// The outer route: no request id on any answer.
RouteHandler post_file;

}  // namespace tarvo::web_api
