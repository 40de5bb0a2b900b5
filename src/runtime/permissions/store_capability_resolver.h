#pragma once
// The capability resolver of a context that has the account's permission store: stored scope rules (and
// the legacy map) decide first; an unrecognised key is put to the user.
#include <memory>

#include "runtime/permissions/permission_store.h"
#include "runtime/tools/capability_resolver.h"

namespace tarvo::runtime::permissions {

class StoreCapabilityResolver final : public tools::CapabilityResolver {
 public:
  explicit StoreCapabilityResolver(std::shared_ptr<const PermissionStore> store) : store_(std::move(store)) {}
  tools::PermissionResult resolve_capabilities(const tools::ToolCatalogEntryMeta& entry,
                                               const nlohmann::json& input,
                                               const tools::ToolExecutionContext& context) const override;

 private:
  std::shared_ptr<const PermissionStore> store_;
};

}  // namespace tarvo::runtime::permissions
