/*
 * Puts together the tools a turn can run and, separately, the list of tools a model is offered.
 * The dispatcher gets its permission policy first, then the registry's runtime tools, then those
 * request-scoped tools whose name is still free and whose requirement the context meets. The
 * definition list starts from the same registry map but also draws on stored definitions, the
 * catalog and the plugin tools. Both read the registry under its read locks, and in both a
 * registry tool wins over a request-scoped tool of the same name.
 */
#include "runtime/worker/runtime_tool_sets.h"

#include <string>
#include <utility>

#include "common/async/task.h"
#include "runtime/permissions/store_capability_resolver.h"
#include "runtime/registry/tool_schemas.h"

namespace tarvo::runtime::worker {

async::Task<std::shared_ptr<tools::ToolDispatcher>> build_runtime_tools(
    tools::ToolBuildContext context, runtime::registry::SharedToolRegistry registry, RequestToolMaker maker) {
  // The context's own store first (the conversation's, which its permission answers write to), then the
  // registry's (the account's latest runtime), else the store-less check.
  runtime::registry::SharedCapabilityPolicy policy;
  if (context.permission_store) {
    policy = std::make_shared<permissions::StoreCapabilityResolver>(context.permission_store);
  } else {
    // The guard lasts only to the end of this block; the shared pointer copied out keeps the
    // policy alive after it.
    auto read = co_await registry->capability_policy.lock.read();
    policy = registry->capability_policy.value;
  }
  if (!policy) policy = std::make_shared<tools::StorelessCapabilityResolver>();
  auto dispatcher = std::make_shared<tools::ToolDispatcher>(std::move(policy), context.tool_observer);

  auto runtime_read = co_await registry->runtime_tools.lock.read();
  const runtime::registry::RuntimeToolMap& runtime_tools = registry->runtime_tools.value;
  for (const auto& [registered, tool] : runtime_tools) {
    (void)registered;
    dispatcher->register_tool(tool);
  }
  for (const tools::ToolDescriptor& d : tools::request_scoped_tool_descriptors()) {
    // Tested before the requirement and before any factory, so a name the registry already holds
    // is never built a second time.
    if (runtime::registry::has_runtime_tool(runtime_tools, d.name)) continue;
    if (d.request_ready && !d.request_ready(context)) continue;
    runtime::registry::SharedRuntimeTool tool;
    if (maker) {
      tool = maker(d, context);
    } else if (d.make_request_tool) {
      tool = d.make_request_tool(d.name, context);
    }
    // A null tool, whether the maker or factory returned it or there was neither, is left out
    // without an error.
    if (tool) dispatcher->register_tool(std::move(tool));
  }
  co_return dispatcher;
}

async::Task<std::shared_ptr<tools::ToolDispatcher>> build_runtime_tools(
    tools::ToolBuildContext context, runtime::registry::SharedToolRegistry registry) {
  co_return co_await build_runtime_tools(std::move(context), std::move(registry), RequestToolMaker{});
}

async::Task<std::vector<llm::ToolDefinition>> worker_tool_schemas(runtime::registry::SharedToolRegistry registry) {
  // The three guards stay until the coroutine ends, because the references and iterators below
  // point into the guarded maps.
  auto runtime_read = co_await registry->runtime_tools.lock.read();
  auto definitions_read = co_await registry->tool_definitions.lock.read();
  auto plugins_read = co_await registry->plugin_tools.lock.read();
  const runtime::registry::RuntimeToolMap& runtime_tools = registry->runtime_tools.value;
  const runtime::registry::ToolDefinitionMap& definitions = registry->tool_definitions.value;

  std::vector<llm::ToolDefinition> out;
  for (const auto& [registered, tool] : runtime_tools) {
    (void)tool;
    // A stored definition is preferred to the catalog entry; a tool that has neither is not
    // offered.
    if (auto found = definitions.find(registered); found != definitions.end()) {
      out.push_back({found->second.name, found->second.description, found->second.input_schema});
    } else if (auto entry = tools::lookup_catalog_tool_entry(registered)) {
      out.push_back({std::move(entry->name), std::move(entry->description), std::move(entry->input_schema)});
    }
  }
  for (const std::string& name : runtime::registry::request_scoped_tools()) {
    if (runtime::registry::has_runtime_tool(runtime_tools, name) || runtime::registry::requires_description_override(name)) continue;
    if (auto entry = tools::lookup_catalog_tool_entry(name)) {
      out.push_back({std::move(entry->name), std::move(entry->description), std::move(entry->input_schema)});
    }
  }
  for (const auto& [key, plugin] : registry->plugin_tools.value) {
    (void)key;
    std::string name = plugin.second->name();
    // A plugin cannot take over the name of a runtime tool: its definition is skipped.
    if (runtime::registry::is_runtime_tool_name(runtime_tools, name)) continue;
    out.push_back({std::move(name), plugin.second->description(), plugin.second->input_schema()});
  }
  co_return runtime::registry::sort_tool_definitions(std::move(out));
}

}  // namespace tarvo::runtime::worker
