#pragma once
// The workspace a tool call may work in: the capability context's effective root, or a refusal.
#include <filesystem>
#include <memory>
#include <string_view>

#include <tl/expected.hpp>

#include "runtime/tools/tool_context.h"
#include "runtime/tools/tool_result.h"

namespace tarvo::runtime::tools::builtin {

inline constexpr std::string_view kNoCapabilityContext =
    "No capability context. Authorized workspace required for file tools.";

// The override root when set, else the primary root; PermissionDenied without either.
tl::expected<std::filesystem::path, ToolError> require_capability_context(
    const std::shared_ptr<const CapabilityContext>& capability);

}  // namespace tarvo::runtime::tools::builtin
