#pragma once
// The preview of a PDF or Office document (pdf, docx, pptx, xlsx).
#include <filesystem>
#include <memory>

#include <nlohmann/json.hpp>

#include "common/async/task_fwd.h"
#include "web_api/http/api_error.h"

namespace tarvo::web_api {

struct WebApiState;

// Until the document preview service serves these formats, a document answers "unsupported" with the
// download hint, so the viewer offers the download instead of failing.
async::Task<ApiResult<nlohmann::json>> build_document_preview(std::shared_ptr<WebApiState> state,
                                                              std::filesystem::path path);

}  // namespace tarvo::web_api
