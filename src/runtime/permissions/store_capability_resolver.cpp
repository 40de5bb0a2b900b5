/*
 * Decides whether a tool may run by checking its declared capability keys in order, asking the
 * permission store first and the context's classification second. A key that passes moves the loop
 * on; the first one that doesn't pass ends it with a denial or a question to the user. The input
 * is not consulted, and nothing is written to the store here.
 */
#include "runtime/permissions/store_capability_resolver.h"

namespace tarvo::runtime::permissions {

using tools::CapabilityScopeClass;
using tools::PermissionAllow;
using tools::PermissionAsk;
using tools::PermissionDeny;
using tools::PermissionReason;

tools::PermissionResult StoreCapabilityResolver::resolve_capabilities(
    const tools::ToolCatalogEntryMeta& entry, const nlohmann::json& input,
    const tools::ToolExecutionContext& context) const {
  (void)input;
  const std::string& tool = entry.name;
  for (const std::string& key : entry.capabilities) {
    // Without a store, classification alone decides.
    if (store_) {
      if (auto stored = store_->query_scope_decision(tool, key)) {
        // A stored permission skips classification for this key only; later keys still have to
        // pass on their own.
        if (decision_permits(*stored)) continue;
        return PermissionDeny{"Tool '" + tool + "' scope '" + key + "' is denied by stored policy.",
                              PermissionReason::stored_policy()};
      }
    }
    switch (tools::classify_capability_scope(key, context.capability_context.get())) {
      case CapabilityScopeClass::Granted:
        continue;
      case CapabilityScopeClass::NeedsWorkspace:
        return PermissionDeny{"Tool '" + tool + "' requires workspace capability (scope: " + key + ").",
                              PermissionReason::capability()};
      case CapabilityScopeClass::Unrecognised: {
        PermissionAsk ask;
        ask.message = key == tools::kMcpCapability
                          ? "Tool '" + tool +
                                "' is an MCP tool and will call an external server. Do you want to allow it?"
                          : "Tool '" + tool + "' requests capability scope '" + key +
                                "' which is not recognized. Do you want to allow it?";
        ask.suggestions = tools::default_permission_suggestions();
        // Session is preselected below, so unless the user picks another scope, the answer isn't
        // written to a file.
        ask.remember_options = {RuleSource::Session, RuleSource::Workspace, RuleSource::User};
        ask.default_destination = RuleSource::Session;
        ask.reason = PermissionReason::unknown_scope();
        return ask;
      }
    }
  }
  // Reached when every key passed, and also when the tool declares none.
  return PermissionAllow{std::nullopt, PermissionReason::stored_policy()};
}

}  // namespace tarvo::runtime::permissions
