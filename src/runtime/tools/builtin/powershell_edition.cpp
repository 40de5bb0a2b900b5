/*
 * Picks the guidance text that matches the shell edition and appends it to the tool's catalog
 * description.
 */
#include "runtime/tools/builtin/powershell_edition.h"

#include <string>

namespace tarvo::runtime::tools::builtin {

std::string_view powershell_edition_guidance(std::optional<platform::PowerShellEdition> edition) {
  if (!edition) return kUnknownGuidance;
  switch (*edition) {
    case platform::PowerShellEdition::Core:
      return kCoreGuidance;
    case platform::PowerShellEdition::Desktop:
      return kDesktopGuidance;
    case platform::PowerShellEdition::Bash:
      return kBashGuidance;
  }
  // Reached only by a value outside the three named editions; it gets the same cautious text as no
  // shell, and the function never runs off its end.
  return kUnknownGuidance;
}

ToolCatalogEntryMeta powershell_catalog_entry(const std::optional<platform::ResolvedPowerShell>& shell) {
  ToolCatalogEntryMeta out = catalog_tool_meta_or(kPowerShellToolName, kPowerShellFallbackDescription);
  out.description += "\n\n";
  out.description += powershell_edition_guidance(shell ? std::optional(shell->edition) : std::nullopt);
  return out;
}

}  // namespace tarvo::runtime::tools::builtin
