/*
 * Turns the tools a server lists into runtime tools, and takes such tools back by name.
 * Registration first builds and checks the whole batch without holding a registry lock, then takes
 * the write locks and inserts, so a refused name leaves the registry as it was. A tool lives in
 * three places that are kept in step here: the runtime tool map, the definition map and the tool
 * catalog. Both functions lock runtime_tools before tool_definitions; the reverse order in one of
 * them could leave two tasks waiting for each other.
 */
#include "runtime/mcp/mcp_tool_registration.h"

#include <set>

#include "common/async/task.h"
#include "common/unicode.h"
#include "logging/logging.h"
#include "runtime/mcp/runtime_tool.h"

namespace tarvo::runtime::mcp {
namespace {

using registry::has_tool_definition;
using registry::insert_runtime_tool;
using registry::is_runtime_tool_name;
using registry::kRegistryLogTarget;
using registry::RuntimeToolMap;
using registry::SharedRuntimeTool;
using registry::SharedToolRegistry;
using registry::ToolDefinitionMap;

// Checks kMcpToolNamePattern by hand, so the two must change together. The limit covers the whole
// name: "mcp__" and the middle "__" take 7 of the 64 bytes, which leaves 57 for the server and
// tool parts.
bool admissible(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
      return false;
  return true;
}

struct Pending {
  std::string name;
  tools::ToolCatalogEntry entry;
  SharedRuntimeTool tool;
};

// The caller must hold both registry locks, for reading or writing, while this runs. A name counts
// as taken when either map has it.
std::optional<std::string> first_taken(const RuntimeToolMap& tools, const ToolDefinitionMap& defs,
                                       const std::vector<Pending>& pending) {
  for (const auto& p : pending)
    if (is_runtime_tool_name(tools, p.name) || has_tool_definition(defs, p.name))
      return "MCP tool name already registered: '" + p.name + "'";
  return std::nullopt;
}

}  // namespace

async::Task<tl::expected<std::vector<std::string>, std::string>> register_mcp_server_tools(
    SharedToolRegistry registry, SharedMcpConnection connection) {
  using Out = tl::expected<std::vector<std::string>, std::string>;
  if (!connection->is_connected()) {
    auto c = co_await connection->connect();
    if (!c) co_return Out(tl::unexpect, "Failed to connect MCP server: " + c.error().text());
  }
  auto listed = co_await connection->list_tools();
  if (!listed) co_return Out(tl::unexpect, "Failed to list MCP tools: " + listed.error().text());
  std::vector<Pending> pending;
  std::set<std::string> batch;
  for (const auto& info : *listed) {
    if (unicode::trim(info.server_name).empty() || unicode::trim(info.name).empty())
      co_return Out(tl::unexpect, std::string("MCP server and tool names must not be empty"));
    std::string name = mcp_tool_name(info.server_name, info.name);
    if (!admissible(name))
      co_return Out(tl::unexpect, "MCP tool name '" + name + "' does not match " + std::string(kMcpToolNamePattern));
    // Different listed names can fold into one: "read file" and "read.file" both end in
    // "read_file".
    if (!batch.insert(name).second)
      co_return Out(tl::unexpect, "MCP tool name collision after normalization: '" + name + "'");
    tools::ToolCatalogEntry entry;
    // Assigns just the metadata base of the entry; the schema is not part of it and is set
    // separately.
    static_cast<tools::ToolCatalogEntryMeta&>(entry) = mcp_catalog_entry(info);
    entry.input_schema = info.input_schema;
    pending.push_back({name, std::move(entry), std::make_shared<McpRuntimeTool>(info, connection)});
  }
  {
    auto tools_read = co_await registry->runtime_tools.lock.read();
    auto defs_read = co_await registry->tool_definitions.lock.read();
    if (auto taken = first_taken(registry->runtime_tools.value, registry->tool_definitions.value, pending))
      co_return Out(tl::unexpect, *taken);
  }
  auto tools_write = co_await registry->runtime_tools.lock.write();
  auto defs_write = co_await registry->tool_definitions.lock.write();
  // The read locks ended with their block, so another task may have taken a name before the write
  // locks were granted. This second check decides; the first one spares the write locks when a
  // clash is already visible.
  if (auto taken = first_taken(registry->runtime_tools.value, registry->tool_definitions.value, pending))
    co_return Out(tl::unexpect, *taken);
  std::vector<std::string> names;
  for (auto& p : pending) {
    TLOG_INFO(kRegistryLogTarget, "Registering MCP runtime tool: {}", p.name);
    (void)insert_runtime_tool(registry->runtime_tools.value, p.name, p.tool);
    if (!tools::lookup_catalog_tool_meta(p.name)) tools::register_catalog_tool(p.entry);
    registry->tool_definitions.value[p.name] = p.entry;
    names.push_back(p.name);
  }
  co_return names;
}

async::Task<void> unregister_runtime_tools(SharedToolRegistry registry, std::vector<std::string> names) {
  auto tools_write = co_await registry->runtime_tools.lock.write();
  auto defs_write = co_await registry->tool_definitions.lock.write();
  for (const auto& name : names) {
    registry->runtime_tools.value.erase(name);
    auto it = registry->tool_definitions.value.find(name);
    // The catalog is touched only for names that had a definition.
    if (it != registry->tool_definitions.value.end()) {
      registry->tool_definitions.value.erase(it);
      (void)tools::unregister_catalog_tool(name);
    }
  }
}

}  // namespace tarvo::runtime::mcp
