#pragma once
// A turn's tool-definition overrides take a builtin tool's definition straight from the catalog.
#include <string_view>

#include "runtime/registry/tool_schemas.h"

namespace tarvo::runtime::tools {

// Puts the catalog's definition of `name` (its name, description and a copy of its input schema) into the
// map, replacing an override of that name; a name the catalog does not hold leaves the map as it was.
void add_catalog_tool_override(registry::ToolDescriptionOverrides& overrides, std::string_view name);

}  // namespace tarvo::runtime::tools
