/*
 * Decides a tool call from the capability keys of its catalog entry alone, without looking at the
 * input. The resolver classifies the keys in their listed order against the call's capability
 * context, and the first one that is not granted ends the walk with a denial. A call is therefore
 * allowed only when every key passes.
 */
#include "runtime/tools/capability_resolver.h"

#include "logging/logging.h"

namespace tarvo::runtime::tools {

namespace {
constexpr const char* kLogTarget = "app_lib::runtime::tools::permission";
}

CapabilityScopeClass classify_capability_scope(std::string_view key, const CapabilityContext* context) {
  if (key == kNetworkCapability) return CapabilityScopeClass::Granted;
  if (key == kWorkspaceReadCapability || key == kWorkspaceWriteCapability || key == "python:exec") {
    // A null context counts as having no root, so callers may pass one and get NeedsWorkspace.
    const bool has_root = context != nullptr && context->effective_root().has_value();
    return has_root ? CapabilityScopeClass::Granted : CapabilityScopeClass::NeedsWorkspace;
  }
  return CapabilityScopeClass::Unrecognised;
}

PermissionResult StorelessCapabilityResolver::resolve_capabilities(
    const ToolCatalogEntryMeta& entry, const nlohmann::json& input,
    const ToolExecutionContext& context) const {
  (void)input;
  const std::string& tool = entry.name;
  // An entry without keys skips the loop and is allowed. With "network" and then "python:exec" but
  // no workspace root, the first key continues and the second denies.
  for (const std::string& key : entry.capabilities) {
    switch (classify_capability_scope(key, context.capability_context.get())) {
      case CapabilityScopeClass::Granted:
        continue;
      case CapabilityScopeClass::Unrecognised:
        TLOG_DEBUG(kLogTarget, "Unknown capability scope '{}' for tool '{}' — denying.", key, tool);
        return PermissionDeny{
            "Tool '" + tool + "' requests unknown capability scope '" + key + "'. Deny by default.",
            PermissionReason::unknown_scope()};
      case CapabilityScopeClass::NeedsWorkspace:
        if (key == "python:exec")
          return PermissionDeny{"Tool '" + tool + "' requires a workspace context for Python execution.",
                                PermissionReason::capability()};
        return PermissionDeny{"Tool '" + tool + "' requires workspace capability (scope: " + key +
                                  "). Authorize a workspace directory first.",
                              PermissionReason::capability()};
    }
  }
  return PermissionAllow{std::nullopt, PermissionReason::capability()};
}

}  // namespace tarvo::runtime::tools
