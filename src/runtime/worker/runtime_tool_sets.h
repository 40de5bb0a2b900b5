#pragma once
// The tool set of one chat turn, sub-agent worker or teammate turn: every runtime tool of the registry
// plus each request-scoped tool whose requirements the turn's context meets. And the tool definitions a
// worker offers its model (worker_tool_schemas), which never ask a tool for its description.
//
//   tools::ToolBuildContext context;
//   context.workspace_root = workspace;
//   context.background_tasks = services;  // and whatever else this turn has
//   auto dispatcher = co_await build_runtime_tools(std::move(context), registry);
//
// What a request-scoped tool requires and how it is built are its descriptor's (request_ready,
// make_request_tool); this file only walks the descriptors in their fixed order.
#include <functional>
#include <memory>
#include <vector>

#include "common/async/task_fwd.h"
#include "llm/model_request.h"
#include "runtime/registry/tool_registry.h"
#include "runtime/tools/tool_build_context.h"
#include "runtime/tools/tool_descriptor.h"
#include "runtime/tools/tool_dispatcher.h"

namespace tarvo::runtime::worker {

// Builds a request-scoped tool in place of its descriptor's factory, for a test's or a benchmark's stand-in;
// the descriptor's requirement still decides whether it is built, and none leaves it out.
using RequestToolMaker = std::function<runtime::registry::SharedRuntimeTool(
    const tools::ToolDescriptor& descriptor, const tools::ToolBuildContext& context)>;

// A new dispatcher with every registry runtime tool and each request-scoped tool the context allows, made
// by its descriptor's factory. Never fails.
async::Task<std::shared_ptr<tools::ToolDispatcher>> build_runtime_tools(
    tools::ToolBuildContext context, runtime::registry::SharedToolRegistry registry);
// The same with every request-scoped tool made by `maker`.
async::Task<std::shared_ptr<tools::ToolDispatcher>> build_runtime_tools(
    tools::ToolBuildContext context, runtime::registry::SharedToolRegistry registry, RequestToolMaker maker);

// A worker's tool definitions: registry tools from their definitions or catalog entries, request-scoped
// tools from the catalog except the two marketplace tools, plugin tools; sorted as every list to a model.
// Asks no tool for its description and logs nothing.
async::Task<std::vector<llm::ToolDefinition>> worker_tool_schemas(runtime::registry::SharedToolRegistry registry);

}  // namespace tarvo::runtime::worker
