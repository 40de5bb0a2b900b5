#pragma once
// The tool framework as the query engine uses it: the tool interface, the dispatcher and the permission
// store, plus the teams code's registries the engine hands to tools. Kept for the code that includes the
// engine's view of the framework by this name.
#include "runtime/permissions/permission_store.h"
#include "runtime/tools/runtime_tool.h"
#include "runtime/tools/tool_context.h"
#include "runtime/tools/tool_dispatcher.h"
