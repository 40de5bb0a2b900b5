#pragma once
// The capability check a call falls back to when its tool's own pre-check gives no decision: the capability
// keys of the tool's catalog entry, judged one by one. Two implementations: the store-backed one
// (permissions/store_capability_resolver.h), which asks about unknown keys, and the store-less one here,
// which refuses them.
#include <string_view>

#include <nlohmann/json.hpp>

#include "runtime/tools/permission_result.h"
#include "runtime/tools/tool_catalog.h"
#include "runtime/tools/tool_context.h"

namespace tarvo::runtime::tools {

enum class CapabilityScopeClass { Granted, NeedsWorkspace, Unrecognised };

// "network": granted; "workspace:read", "workspace:write", "python:exec": granted with a capability context
// that has a workspace root, else needs a workspace; anything else: unrecognised. Exact comparison.
CapabilityScopeClass classify_capability_scope(std::string_view key, const CapabilityContext* context);

class CapabilityResolver {
 public:
  virtual ~CapabilityResolver() = default;
  virtual PermissionResult resolve_capabilities(const ToolCatalogEntryMeta& entry,
                                                const nlohmann::json& input,
                                                const ToolExecutionContext& context) const = 0;
};

// Without a permission store: unknown keys are refused, workspace keys need a workspace.
class StorelessCapabilityResolver final : public CapabilityResolver {
 public:
  PermissionResult resolve_capabilities(const ToolCatalogEntryMeta& entry, const nlohmann::json& input,
                                        const ToolExecutionContext& context) const override;
};

}  // namespace tarvo::runtime::tools
