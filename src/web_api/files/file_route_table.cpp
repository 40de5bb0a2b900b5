#include "web_api/files/file_route_table.h"

#include "web_api/files/file_routes.h"
#include "web_api/files/preview_resource_route.h"
#include "web_api/http/v1_guards.h"
#include "web_api/http/v1_router.h"

namespace tarvo::web_api {

void register_preview_routes(V1Router& table) {
  table.raw_path("/previews/{capability}/{*path}", {bound("GET", "get_previews_by_path", get_previews),
                                                    bound("HEAD", "get_previews_by_path", get_previews)});
}

void register_file_routes(V1Router& table) {
  table.path(
      "/conversations/{conversation_id}/files/{file_id}/download",
      {api<QueryOf<FileDownloadQuery>>("GET", "get_conversations_files_download",
                                       get_conversations_files_download, "conversation_id", "file_id")});
  table.path("/conversations/{conversation_id}/files/{file_id}/open",
             {api("POST", "post_conversations_files_open", post_conversations_files_open, "conversation_id",
                  "file_id")});
  table.path("/conversations/{conversation_id}/files/{file_id}/preview",
             {api("GET", "get_conversations_files_preview", get_conversations_files_preview,
                  "conversation_id", "file_id")});
  table.path("/conversations/{conversation_id}/files/{file_id}/reveal",
             {api("POST", "post_conversations_files_reveal", post_conversations_files_reveal,
                  "conversation_id", "file_id")});
  table.path(
      "/conversations/{conversation_id}/files/{file_id}/save-as",
      {api_with<BodyOf<FileSaveAsRequest>>(kTakesPaths, "POST", "post_conversations_files_save_as",
                                           post_conversations_files_save_as, "conversation_id", "file_id")});
  table.path(
      "/conversations/{conversation_id}/workspace",
      {api("GET", "get_conversations_workspace", get_conversations_workspace, "conversation_id"),
       api_with<BodyOf<WorkspacePathRequest>>(kTakesPaths, "PUT", "put_conversations_workspace",
                                              put_conversations_workspace, "conversation_id"),
       api("DELETE", "delete_conversations_workspace", delete_conversations_workspace, "conversation_id")});
  table.path("/conversations/{conversation_id}/workspace/artifacts/resolve",
             {api_with<BodyOf<WorkspaceArtifactResolveRequest>>(
                 kTakesPaths, "POST", "post_conversations_workspace_artifacts_resolve",
                 post_conversations_workspace_artifacts_resolve, "conversation_id")});
  table.path(
      "/conversations/{conversation_id}/workspace/directory",
      {api_with<QueryOf<WorkspaceFileQuery>>(kTakesPaths, "GET", "get_conversations_workspace_directory",
                                             get_conversations_workspace_directory, "conversation_id")});
  table.path(
      "/conversations/{conversation_id}/workspace/files/download",
      {api_with<QueryOf<WorkspaceFileQuery>>(kTakesPaths, "GET", "get_conversations_workspace_files_download",
                                             get_conversations_workspace_files_download, "conversation_id")});
  table.path(
      "/conversations/{conversation_id}/workspace/files/open",
      {api_with<QueryOf<WorkspaceFileQuery>>(kTakesPaths, "POST", "post_conversations_workspace_files_open",
                                             post_conversations_workspace_files_open, "conversation_id")});
  table.path(
      "/conversations/{conversation_id}/workspace/files/preview",
      {api_with<QueryOf<WorkspaceFileQuery>>(kTakesPaths, "GET", "get_conversations_workspace_files_preview",
                                             get_conversations_workspace_files_preview, "conversation_id")});
  table.path("/conversations/{conversation_id}/workspace/open",
             {api("POST", "post_conversations_workspace_open", post_conversations_workspace_open,
                  "conversation_id")});
}

}  // namespace tarvo::web_api
