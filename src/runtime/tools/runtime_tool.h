#pragma once
// The interface of every tool object, builtin or MCP: twelve operations in a fixed order, all but `name`,
// `catalog_entry` and `call` with a shared default. Tools are shared, immutable objects used by several
// calls at once.
//
//   class ReadTool final : public RuntimeTool {
//     std::string name() const override { return "Read"; }
//     async::Task<ToolCatalogEntryMeta> catalog_entry() const override { co_return ...; }
//     async::Task<ToolCallResult> call(nlohmann::json input, ToolExecutionContext context) const override;
//   };
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/async/task_fwd.h"
#include "runtime/tools/permission_result.h"
#include "runtime/tools/tool_catalog.h"
#include "runtime/tools/tool_context.h"
#include "runtime/tools/tool_description_context.h"
#include "runtime/tools/tool_result.h"

namespace tarvo::runtime::tools {

class RuntimeTool {
 public:
  virtual ~RuntimeTool() = default;

  // The name the tool is registered and dispatched under.
  virtual std::string name() const = 0;
  // Constant per tool; nothing in the framework reads them.
  virtual bool flag_a() const { return false; }
  virtual bool flag_b() const { return false; }
  // The tool's catalog entry without its schema: its name in messages, its capability keys and its
  // result-size limit for the dispatcher.
  virtual async::Task<ToolCatalogEntryMeta> catalog_entry() const = 0;
  // The catalog entry as one request's model sees it: most tools answer catalog_entry() whatever the
  // context; the Agent tool adds the request's sub-agent types. The tool registry keys tools by the name
  // this answers for an empty context.
  virtual async::Task<ToolCatalogEntryMeta> description(ToolDescriptionContext context) const;
  // Whether this call may run together with its concurrency-safe neighbours; such calls also lose
  // their context modifier message.
  virtual bool is_concurrency_safe(const nlohmann::json& input) const {
    (void)input;
    return false;
  }
  // Like flag_a and flag_b: constant per tool, read by nothing in the framework.
  virtual bool flag_c() const { return false; }
  virtual bool flag_d() const { return false; }
  // Which way the query engine derives the call's cancellation handle.
  virtual bool cancellation_flag() const { return true; }
  // The message the call adds to the context: an object with "role", "content" and an optional
  // "tool_call_id", or none.
  virtual std::optional<nlohmann::json> context_modifier() const { return std::nullopt; }
  // The first check after the permission decision allowed the call.
  virtual ToolValidation validate_input(const nlohmann::json& input) const {
    (void)input;
    return {};
  }
  // The tool's own permission pre-check; none hands the decision to the capability resolver.
  virtual async::Task<PermissionCheck> check_permissions(nlohmann::json input,
                                                         ToolExecutionContext context) const;
  // Runs the call.
  virtual async::Task<ToolCallResult> call(nlohmann::json input, ToolExecutionContext context) const = 0;
};

}  // namespace tarvo::runtime::tools
