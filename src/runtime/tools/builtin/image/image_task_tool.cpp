#include "runtime/tools/builtin/image/image_task_tool.h"

#include <utility>
#include <vector>

#include "common/async/run_blocking.h"
#include "common/async/task.h"
#include "common/json.h"
#include "runtime/tools/builtin/image/image_task_request.h"
#include "runtime/tools/builtin/image/image_task_storage.h"
#include "runtime/tools/path_access_policy.h"
#include "storage/file_store/file_store.h"

namespace tarvo::runtime::tools::builtin::image {

using namespace image;

namespace {

// The pre-check's paths in input order: each image's own path, else its file id's stored path. Lookups
// that fail or find nothing give no path.
std::vector<std::string> precheck_paths(const std::vector<PrecheckImageRef>& refs,
                                        const ImageTaskState& state) {
  std::vector<std::string> paths;
  for (const auto& ref : refs) {
    if (ref.path) {
      paths.push_back(*ref.path);
      continue;
    }
    if (!ref.file_id || !state.file_store) continue;
    auto found = find_conversation_file(state.file_store->root(), state.conversation_id, *ref.file_id);
    if (!found || !*found) continue;
    if (auto stored = record_stored_path(**found)) paths.push_back(std::move(*stored));
  }
  return paths;
}

}  // namespace

ImageTaskTool::ImageTaskTool(ImageTaskState state, net::HttpClient client)
    : state_(std::make_shared<const ImageTaskState>(std::move(state))), client_(std::move(client)) {}

async::Task<ToolCatalogEntryMeta> ImageTaskTool::catalog_entry() const {
  co_return catalog_tool_meta_or(kImageTaskToolName, kImageTaskFallbackDescription);
}

async::Task<PermissionCheck> ImageTaskTool::check_permissions(nlohmann::json input,
                                                              ToolExecutionContext context) const {
  auto refs = precheck_image_refs(input);
  if (!refs || refs->empty()) co_return std::nullopt;
  // File index reads and path canonicalisation touch the disk.
  // A named function object: g++ 12 mishandles a capturing lambda temporary inside co_await.
  auto judge = [state = state_, refs = std::move(*refs), context = std::move(context)]() -> PermissionCheck {
    for (const auto& path : precheck_paths(refs, *state)) {
      const nlohmann::json probe = {{"file_path", path}};
      if (auto decided = check_file_tool_permissions(kImageTaskToolName, probe, context)) return decided;
    }
    return std::nullopt;
  };
  auto answer = co_await async::run_blocking(std::move(judge));
  if (!answer) co_return std::nullopt;
  co_return std::move(*answer);
}

async::Task<ToolCallResult> ImageTaskTool::call(nlohmann::json input, ToolExecutionContext context) const {
  // Copies taken before the first suspension: the call owns what it uses.
  auto state = state_;
  auto client = client_;
  auto read = read_image_task_input(input);
  if (!read) co_return tl::unexpected(std::move(read.error()));
  auto parsed = std::make_shared<const ImageTaskToolInput>(std::move(*read));

  // Input files are read whole and encoded; the body can be large, so it is built off the I/O thread.
  auto build = [state, parsed, context]() -> tl::expected<std::string, ToolError> {
    auto inputs = resolve_input_images(*state, context, parsed->input_images);
    if (!inputs) return tl::unexpected(std::move(inputs.error()));
    return to_json_text(build_image_task_request(*state, *parsed, *inputs, context.run_id));
  };
  auto body = co_await async::run_blocking(std::move(build));
  if (!body) co_return tl::unexpected(execution_failed(body.error().full_text()));
  if (!*body) co_return tl::unexpected(std::move(body->error()));

  auto answer = co_await submit_image_task(state, client, std::move(**body));
  if (!answer) co_return tl::unexpected(std::move(answer.error()));
  co_return co_await store_image_task_outputs(std::move(state), std::move(client), *parsed,
                                              std::move(*answer), context.capability_context);
}

}  // namespace tarvo::runtime::tools::builtin::image
