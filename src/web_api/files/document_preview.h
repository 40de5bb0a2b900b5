#pragma once
// The preview of a PDF or Office document (pdf, docx, pptx, xlsx).
#include <filesystem>
#include <memory>

#include <nlohmann/json.hpp>

#include "common/async/task_fwd.h"
#include "web_api/http/api_error.h"

namespace tarvo::web_api {

struct WebApiState;

// The document preview service's answer for the signed-in user; only a failure to publish the cached file
// is an error (422 with its text).
async::Task<ApiResult<nlohmann::json>> build_document_preview(std::shared_ptr<WebApiState> state,
                                                              std::filesystem::path path);

}  // namespace tarvo::web_api
