/*
 * Unwraps the effective root of a possibly null capability context, turning a null context and a
 * missing root alike into the same PermissionDenied error.
 */
#include "runtime/tools/builtin/capability_root.h"

namespace tarvo::runtime::tools::builtin {

tl::expected<std::filesystem::path, ToolError> require_capability_context(
    const std::shared_ptr<const CapabilityContext>& capability) {
  if (!capability || !capability->effective_root())
    return tl::unexpected(ToolError{tool_error::PermissionDenied{std::string(kNoCapabilityContext)}});
  return *capability->effective_root();
}

}  // namespace tarvo::runtime::tools::builtin
