/*
 * Two tools of the same shape: each is built with a user root and a workspace path and offers an
 * asynchronous call, which receives the execution context, beside a synchronous run that gets the
 * JSON input alone. What run needs beyond that input must come from the two paths fixed at
 * construction. Neither path is checked in the constructors.
 */
#pragma once
// WriteMemory and SearchMemory: the agent's per-workspace project memory, over the memory store.
#include <filesystem>
#include <string>

#include "runtime/tools/runtime_tool.h"

namespace tarvo::runtime::tools::builtin {

class WriteMemoryTool final : public RuntimeTool {
 public:
  WriteMemoryTool(std::filesystem::path user_root, std::filesystem::path workspace)
      : user_root_(std::move(user_root)), workspace_(std::move(workspace)) {}
  std::string name() const override { return "WriteMemory"; }
  async::Task<ToolCatalogEntryMeta> catalog_entry() const override;
  async::Task<ToolCallResult> call(nlohmann::json input, ToolExecutionContext context) const override;
  ToolCallResult run(const nlohmann::json& input) const;

 private:
  std::filesystem::path user_root_, workspace_;
};

class SearchMemoryTool final : public RuntimeTool {
 public:
  SearchMemoryTool(std::filesystem::path user_root, std::filesystem::path workspace)
      : user_root_(std::move(user_root)), workspace_(std::move(workspace)) {}
  std::string name() const override { return "SearchMemory"; }
  async::Task<ToolCatalogEntryMeta> catalog_entry() const override;
  // WriteMemoryTool does not override this and keeps the base class's answer, so a search that
  // starts writing must not go on returning true.
  bool flag_c() const override { return true; }  // read-only
  async::Task<ToolCallResult> call(nlohmann::json input, ToolExecutionContext context) const override;
  ToolCallResult run(const nlohmann::json& input) const;

 private:
  std::filesystem::path user_root_, workspace_;
};

}  // namespace tarvo::runtime::tools::builtin
