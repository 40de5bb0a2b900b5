/*
 * Copies a catalog entry into the override map; the key is the requested name, while the
 * definition carries the name stored in the entry.
 */
#include "runtime/tools/catalog_tool_override.h"

#include <string>

#include "runtime/tools/tool_catalog.h"

namespace tarvo::runtime::tools {

void add_catalog_tool_override(registry::ToolDescriptionOverrides& overrides, std::string_view name) {
  auto entry = lookup_catalog_tool_entry(name);
  if (!entry) return;
  overrides.insert_or_assign(std::string(name),
                             llm::ToolDefinition{entry->name, entry->description, entry->input_schema});
}

}  // namespace tarvo::runtime::tools
