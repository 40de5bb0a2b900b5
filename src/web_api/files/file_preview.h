#pragma once
// The preview answer of a file on disk, as the conversation and local-file preview routes send it.
#include <filesystem>
#include <memory>

#include <nlohmann/json.hpp>

#include "common/async/task_fwd.h"
#include "web_api/http/api_error.h"

namespace tarvo::web_api {

struct WebApiState;

// By the lower-cased extension: "htm"/"html" pages published under a preview capability, "pdf", "docx",
// "pptx" and "xlsx" handed to the document preview unchanged, everything else an inline payload. Every
// failure is an Unprocessable error (422) carrying the builder's text. The file work runs on the blocking
// pool.
async::Task<ApiResult<nlohmann::json>> build_file_preview(std::shared_ptr<WebApiState> state,
                                                          std::filesystem::path path);

}  // namespace tarvo::web_api
