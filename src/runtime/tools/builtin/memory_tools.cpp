/*
 * Lets the agent save one project memory and search the saved ones. Each tool's call moves its
 * JSON input into a closure that runs the synchronous run method on a blocking thread, and
 * from_blocking folds the two layers of outcome into one. The run methods check the input, open a
 * ProjectMemoryStore for the user root and workspace, and answer with the same JSON as text and as
 * data. No state is kept in the tools between calls.
 */
#include "runtime/tools/builtin/memory_tools.h"

#include "common/async/run_blocking.h"
#include "common/async/task.h"
#include "common/unicode.h"
#include "runtime/memory/project_memory.h"

namespace tarvo::runtime::tools::builtin {

using nlohmann::json;
namespace mem = runtime::memory;

namespace {

// Gives null when the input is no object, the key is absent or its value is not a string, so
// callers need one test. The pointer leads into the input and is valid only while that lives
// unchanged.
const std::string* string_member(const json& input, const char* key) {
  if (!input.is_object()) return nullptr;
  auto it = input.find(key);
  return it != input.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// Also the answer for a value of the wrong type or a blank one, so the model sees one wording for
// each unusable field.
ToolCallResult missing(const std::string& key) {
  return tl::unexpected(execution_failed("missing '" + key + "'"));
}

// An outer failure means the blocking work did not complete and becomes an execution error;
// otherwise the tool's own result, success or error, passes through untouched.
ToolCallResult from_blocking(Result<ToolCallResult> outcome) {
  if (!outcome) return tl::unexpected(execution_failed(outcome.error().full_text()));
  return std::move(*outcome);
}

}  // namespace

// Fields are checked one after another and the first bad one is reported, before the store is
// touched.
ToolCallResult WriteMemoryTool::run(const json& input) const {
  const std::string* name = string_member(input, "name");
  if (!name) return missing("name");
  const std::string* type_word = string_member(input, "memory_type");
  if (!type_word) return missing("memory_type");
  const auto type = mem::parse_memory_type(*type_word);
  if (!type) {
    return tl::unexpected(
        execution_failed("unknown memory_type '" + *type_word +
                         "'. Valid: user_preference, project_constraint, reference_info, feedback"));
  }
  const std::string* description = string_member(input, "description");
  if (!description) return missing("description");
  const std::string* content = string_member(input, "content");
  if (!content) return missing("content");
  // A blank name or description would be saved but never listed or found: refuse it instead of saying saved.
  if (unicode::trim(*name).empty()) return missing("name");
  // Trimming serves only the test: name and description are saved as given. Content may be blank,
  // since only its presence is checked.
  if (unicode::trim(*description).empty()) return missing("description");

  const mem::ProjectMemoryStore store(user_root_, workspace_);
  auto written =
      mem::write_memory_entry(store, mem::MemoryRecord{*name, *description, *content, std::nullopt, *type});
  if (!written) return tl::unexpected(execution_failed(written.error().message()));
  const json data = {{"name", *name}, {"path", written->relative_path.string()}, {"status", "saved"}};
  return tool_result_ok("WriteMemory", data.dump(2), data);
}

// An empty query is accepted and handed to the loader as it is. Results keep the loader's order,
// and no match is a success with count 0.
ToolCallResult SearchMemoryTool::run(const json& input) const {
  const std::string* query = string_member(input, "query");
  if (!query) return missing("query");
  const mem::ProjectMemoryStore store(user_root_, workspace_);
  auto load = mem::load_memory_entries(store, *query);
  if (!load) return tl::unexpected(execution_failed(load.error().message()));
  json results = json::array();
  for (const auto& e : load->entries) {
    results.push_back({{"content", e.content},
                       {"description", e.description},
                       {"name", e.name},
                       {"type", std::string(mem::memory_type_word(e.type))}});
  }
  const json data = {{"count", load->entries.size()}, {"results", std::move(results)}, {"status", "ok"}};
  return tool_result_ok("SearchMemory", data.dump(2), data);
}

async::Task<ToolCatalogEntryMeta> WriteMemoryTool::catalog_entry() const {
  co_return catalog_tool_meta_or("WriteMemory", "保存项目记忆");
}

async::Task<ToolCatalogEntryMeta> SearchMemoryTool::catalog_entry() const {
  co_return catalog_tool_meta_or("SearchMemory", "搜索项目记忆");
}

async::Task<ToolCallResult> WriteMemoryTool::call(json input, ToolExecutionContext context) const {
  (void)context;
  // The closure owns the input but only points at the tool, so the tool object must outlive the
  // blocking work.
  auto blocking_work = [this, input = std::move(input)] { return run(input); };
  co_return from_blocking(co_await async::run_blocking(std::move(blocking_work)));
}

async::Task<ToolCallResult> SearchMemoryTool::call(json input, ToolExecutionContext context) const {
  (void)context;
  auto blocking_work = [this, input = std::move(input)] { return run(input); };
  co_return from_blocking(co_await async::run_blocking(std::move(blocking_work)));
}

}  // namespace tarvo::runtime::tools::builtin
