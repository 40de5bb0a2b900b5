#pragma once
// The JSON description from which the front end renders a file's preview.
#include <filesystem>
#include <memory>

#include <nlohmann/json.hpp>

#include "common/async/task_fwd.h"
#include "web_api/http/api_error.h"

namespace tarvo::web_api {

struct WebApiState;

inline constexpr std::uint64_t kHtmlPreviewLimitBytes = 16'777'216;

// {fileName, kind, mimeType, size} by the lower-cased extension: "html" pages (at most 16 MiB, "File is too
// large to preview" above), "markdown", "image", "pdf", "document" for Office files, else "text". A folder
// or anything but a regular file: "Not a regular file".
async::Task<ApiResult<nlohmann::json>> build_file_preview(std::shared_ptr<WebApiState> state,
                                                          std::filesystem::path path);

}  // namespace tarvo::web_api
