#include "web_api/files/document_preview.h"

#include <string>
#include <utility>

#include "common/async/task.h"
#include "documents/document_preview_service.h"
#include "storage/current_user_storage.h"
#include "web_api/api_core.h"
#include "web_api/feature_slices.h"
#include "web_api/host_services.h"
#include "web_api/web_api_state.h"

namespace tarvo::web_api {

DocumentPreviewSlot::DocumentPreviewSlot()
    : services(std::make_shared<documents::PreviewServices>()) {}

DocumentPreviewSlot& document_preview_slot(const WebApiState& state) {
  return feature_slice<DocumentPreviewSlot>(state);
}

async::Task<ApiResult<nlohmann::json>> build_document_preview(std::shared_ptr<WebApiState> state,
                                                              std::filesystem::path path) {
  documents::DocumentPreviewRequest request;
  request.path = std::move(path);
  if (state) {
    if (const auto& users = core(*state).user_storage) {
      if (auto paths = users->paths()) request.user_root = paths->user_root;
    }
    request.registry = host_services(*state).preview_registry;
    request.services = document_preview_slot(*state).services;
  }
  auto answer = co_await documents::build_document_preview(std::move(request));
  if (!answer) co_return tl::unexpected(unprocessable_error(answer.error().message()));
  co_return std::move(*answer);
}

}  // namespace tarvo::web_api
