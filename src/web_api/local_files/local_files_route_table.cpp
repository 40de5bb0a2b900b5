#include "web_api/local_files/local_files_route_table.h"

#include "web_api/http/v1_guards.h"
#include "web_api/http/v1_router.h"
#include "web_api/local_files/local_files_routes.h"

namespace tarvo::web_api {

void register_local_files_routes(V1Router& table) {
  table.path("/local-files/clipboard",
             {api("POST", "post_local_files_clipboard", post_local_files_clipboard)});
  table.path("/local-files/open", {api_with<BodyOf<LocalPathRequest>>(
                                      kTakesPaths, "POST", "post_local_files_open", post_local_files_open)});
  table.path(
      "/local-files/prepare-chat-image",
      {api_with<BodyOf<PrepareChatImageRequest>>(kTakesPaths, "POST", "post_local_files_prepare_chat_image",
                                                 post_local_files_prepare_chat_image)});
  table.path("/local-files/preview",
             {api_with<BodyOf<LocalFilePreviewRequest>>(kTakesPaths, "POST", "post_local_files_preview",
                                                        post_local_files_preview)});
  table.path("/local-files/reveal",
             {api_with<BodyOf<LocalPathRequest>>(kTakesPaths, "POST", "post_local_files_reveal",
                                                 post_local_files_reveal)});
  table.path("/local-files/save-as",
             {api_with<BodyOf<LocalSaveAsRequest>>(kTakesPaths, "POST", "post_local_files_save_as",
                                                   post_local_files_save_as)});
}

}  // namespace tarvo::web_api
