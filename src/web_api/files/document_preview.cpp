#include "web_api/files/document_preview.h"

#include <string>

#include "common/async/task.h"
#include "runtime/preview/file_preview_payload.h"

namespace tarvo::web_api {

async::Task<ApiResult<nlohmann::json>> build_document_preview(std::shared_ptr<WebApiState>,
                                                              std::filesystem::path path) {
  co_return runtime::preview::unsupported_preview_payload(
      runtime::preview::file_name_or_unknown(path), std::string(runtime::preview::kNoInlinePreviewReason));
}

}  // namespace tarvo::web_api
