#pragma once
// What the five file tools share: the name they answer to, their catalog entry with its fallback text, the
// path pre-check and the body, both run on the blocking pool (the file tools read and write whole files,
// which must not hold an I/O thread). The read-only ones run beside each other. Each tool is its traits
// and its synchronous body; its path pre-check (label and access) is its descriptor's.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "runtime/tools/path_access_policy.h"
#include "runtime/tools/runtime_tool.h"

namespace tarvo::runtime::tools::file {

using FileToolBody = ToolCallResult (*)(const nlohmann::json& input, const ToolExecutionContext& context);

struct FileToolTraits {
  std::string_view name;
  std::string_view fallback_description;  // the catalog entry's text when the catalog lacks the name
  FileToolBody body = nullptr;
  bool read_only = false;
};

class FileTool : public RuntimeTool {
 public:
  explicit FileTool(FileToolTraits traits) : traits_(traits) {}

  std::string name() const override { return std::string(traits_.name); }
  async::Task<ToolCatalogEntryMeta> catalog_entry() const override;
  bool is_concurrency_safe(const nlohmann::json&) const override { return traits_.read_only; }
  bool flag_c() const override { return traits_.read_only; }
  // Both own input and context: an aborted caller resumes at once while the work runs on.
  async::Task<PermissionCheck> check_permissions(nlohmann::json input,
                                                 ToolExecutionContext context) const override;
  async::Task<ToolCallResult> call(nlohmann::json input, ToolExecutionContext context) const override;

 private:
  FileToolTraits traits_;
};

}  // namespace tarvo::runtime::tools::file
