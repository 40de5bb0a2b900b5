#pragma once
// The preview of a PDF or Office document (pdf, docx, pptx, xlsx).
#include <filesystem>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "common/async/oneshot_sender.h"
#include "common/async/task_fwd.h"
#include "web_api/http/api_error.h"

namespace tarvo::documents {
struct PreviewServices;
}

namespace tarvo::web_api {

struct WebApiState;

// The state's slice of the document previews: the permit pools and parsed workbooks shared by every
// request, and the loopback preview server's stop signal (sent at the server's stop).
struct DocumentPreviewSlot {
  DocumentPreviewSlot();
  std::shared_ptr<documents::PreviewServices> services;
  std::optional<async::OneshotSender<bool>> loopback_stop;
};
DocumentPreviewSlot& document_preview_slot(const WebApiState& state);

// The document preview service's answer for the signed-in user; only a failure to publish the cached file
// is an error (422 with its text).
async::Task<ApiResult<nlohmann::json>> build_document_preview(std::shared_ptr<WebApiState> state,
                                                              std::filesystem::path path);

}  // namespace tarvo::web_api
