/*
 * Moves the file tools' disk work onto the blocking pool. Each FileTool method copies what it
 * needs out of traits_ and passes it to a free coroutine. For the path check and the body, that
 * coroutine wraps the arguments in a closure, awaits it through run_blocking and converts the
 * outcome into the type the caller expects.
 */
#include "runtime/tools/file/file_tool.h"

#include <utility>

#include "common/async/run_blocking.h"
#include "common/async/task.h"
#include "runtime/tools/file/workspace.h"

namespace tarvo::runtime::tools::file {

namespace {

// The coroutines take everything by value, so none of them reads the tool object after it started.
async::Task<ToolCatalogEntryMeta> entry_of(std::string name, std::string fallback_description) {
  co_return catalog_tool_meta_or(name, fallback_description);
}

async::Task<PermissionCheck> check_path(nlohmann::json input, ToolExecutionContext context,
                                        std::string tool) {
  // Resolving the path reads the disk.
  auto blocking_work = [input = std::move(input), context = std::move(context), tool = std::move(tool)] {
    return check_file_tool_permissions(tool, input, context);
  };
  co_return blocking_permission_check(co_await async::run_blocking(std::move(blocking_work)));
}

async::Task<ToolCallResult> run_body(nlohmann::json input, ToolExecutionContext context, FileToolBody body) {
  // The closure owns input and context, so the references handed to the body stay valid while it
  // runs, even if the awaiting coroutine is gone.
  auto blocking_work = [input = std::move(input), context = std::move(context), body] {
    return body(input, context);
  };
  co_return blocking_tool_result(co_await async::run_blocking(std::move(blocking_work)));
}

}  // namespace

async::Task<ToolCatalogEntryMeta> FileTool::catalog_entry() const {
  return entry_of(std::string(traits_.name), std::string(traits_.fallback_description));
}

async::Task<PermissionCheck> FileTool::check_permissions(nlohmann::json input,
                                                         ToolExecutionContext context) const {
  return check_path(std::move(input), std::move(context), std::string(traits_.name));
}

// Not a coroutine itself: traits_ is read here, before the task is returned.
async::Task<ToolCallResult> FileTool::call(nlohmann::json input, ToolExecutionContext context) const {
  return run_body(std::move(input), std::move(context), traits_.body);
}

}  // namespace tarvo::runtime::tools::file
