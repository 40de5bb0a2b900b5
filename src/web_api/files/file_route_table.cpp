#include "web_api/files/file_route_table.h"

#include "web_api/files/file_routes.h"
#include "web_api/http/v1_router.h"

namespace tarvo::web_api {

void register_preview_routes(V1Router& table) {
  table.raw_path("/previews/{capability}/{*path}",
                 {stub("GET", "get_previews_by_path"), stub("HEAD", "get_previews_by_path")});
}

void register_file_routes(V1Router& table) {
  table.path("/conversations/{conversation_id}/files/{file_id}/download",
             {bound("GET", "get_conversations_files_download", get_conversations_files_download)});
  table.path("/conversations/{conversation_id}/files/{file_id}/open",
             {bound("POST", "post_conversations_files_open", post_conversations_files_open)});
  table.path("/conversations/{conversation_id}/files/{file_id}/preview",
             {bound("GET", "get_conversations_files_preview", get_conversations_files_preview)});
  table.path("/conversations/{conversation_id}/files/{file_id}/reveal",
             {bound("POST", "post_conversations_files_reveal", post_conversations_files_reveal)});
  table.path("/conversations/{conversation_id}/files/{file_id}/save-as",
             {bound("POST", "post_conversations_files_save_as", post_conversations_files_save_as)});
  table.path("/conversations/{conversation_id}/workspace",
             {bound("GET", "get_conversations_workspace", get_conversations_workspace),
              bound("PUT", "put_conversations_workspace", put_conversations_workspace),
              bound("DELETE", "delete_conversations_workspace", delete_conversations_workspace)});
  table.path("/conversations/{conversation_id}/workspace/artifacts/resolve",
             {bound("POST", "post_conversations_workspace_artifacts_resolve",
                    post_conversations_workspace_artifacts_resolve)});
  table.path("/conversations/{conversation_id}/workspace/directory",
             {bound("GET", "get_conversations_workspace_directory", get_conversations_workspace_directory)});
  table.path("/conversations/{conversation_id}/workspace/files/download",
             {bound("GET", "get_conversations_workspace_files_download",
                    get_conversations_workspace_files_download)});
  table.path(
      "/conversations/{conversation_id}/workspace/files/open",
      {bound("POST", "post_conversations_workspace_files_open", post_conversations_workspace_files_open)});
  table.path(
      "/conversations/{conversation_id}/workspace/files/preview",
      {bound("GET", "get_conversations_workspace_files_preview", get_conversations_workspace_files_preview)});
  table.path("/conversations/{conversation_id}/workspace/open",
             {bound("POST", "post_conversations_workspace_open", post_conversations_workspace_open)});
}

}  // namespace tarvo::web_api
