#include "web_api/files/file_preview.h"

#include <utility>

#include "common/async/run_blocking.h"
#include "documents/file_preview_payload.h"
#include "documents/preview_capabilities.h"
#include "web_api/files/document_preview.h"
#include "web_api/host_services.h"
#include "web_api/web_api_state.h"

namespace tarvo::web_api {

namespace preview = documents;

async::Task<ApiResult<nlohmann::json>> build_file_preview(std::shared_ptr<WebApiState> state,
                                                          std::filesystem::path path) {
  const auto route = preview::preview_route(path);
  if (route == preview::PreviewRoute::Document)
    co_return co_await build_document_preview(std::move(state), std::move(path));

  std::shared_ptr<preview::PreviewCapabilityRegistry> registry;
  if (state) registry = host_services(*state).preview_registry;
  auto work = [route, registry, path = std::move(path)]() -> ApiResult<nlohmann::json> {
    auto built = route == preview::PreviewRoute::Inline ? preview::build_file_preview_payload(path)
                 : registry                             ? preview::build_html_preview(*registry, path)
                                                        : Result<nlohmann::json>(
                                  tl::unexpected(Error(std::string(preview::kPreviewCapabilityUnavailable))));
    if (!built) return tl::unexpected(unprocessable_error(built.error().message()));
    return std::move(*built);
  };
  auto answered = co_await async::run_blocking(std::move(work));
  if (!answered) co_return tl::unexpected(api_error_from_join(answered.error()));
  co_return std::move(*answered);
}

}  // namespace tarvo::web_api
