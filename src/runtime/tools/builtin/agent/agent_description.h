#pragma once
// The Agent tool's description for one request: the catalog text, then an instruction and the list of
// the sub-agent types the model may choose from, digital employees first.
#include <string>

#include "runtime/tools/tool_catalog.h"
#include "runtime/tools/tool_description_context.h"

namespace tarvo::runtime::tools::builtin::agent {

// The appended part alone ("" when the context lists no agents).
std::string render_subagent_type_section(const ToolDescriptionContext& context);

// The catalog entry of "Agent" (or "Spawn sub-agent" without one) with the section appended after two
// line feeds; records the event "tool.spawn_subagent.definition.rendered" under the data home.
ToolCatalogEntryMeta render_agent_tool_definition(const ToolDescriptionContext& context);

}  // namespace tarvo::runtime::tools::builtin::agent
