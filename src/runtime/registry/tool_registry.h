#pragma once
// The process-wide tool registry: the global runtime tools every conversation shares, the definitions of
// tools added while the system runs (MCP servers), plugin tools and an optional capability policy. Each
// of the four members sits behind its own fair asynchronous reader-writer lock; a reader of several takes
// them in member order (runtime tools, definitions, plugin tools), and the catalog's own short lock only
// inside them, never across an await.
//
//   auto registry = std::make_shared<ToolRegistry>();
//   Status built = co_await build_tool_registry(registry);   // fails start-up on a catalog mismatch
//   auto defs = co_await get_schemas_filtered(registry, ToolNameFilter::all(), ctx, overrides);
//
// Request-scoped tools (request_scoped_tools()) need one turn's services and are never stored here: each
// turn's tool set builds them (runtime_tool_sets.h).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/async/rw_lock.h"
#include "common/async/task_fwd.h"
#include "common/result.h"
#include "runtime/tools/capability_resolver.h"
#include "runtime/tools/runtime_tool.h"
#include "runtime/tools/tool_catalog.h"

namespace tarvo::runtime::permissions {
class PermissionStore;
}

namespace tarvo::runtime::registry {

inline constexpr const char* kRegistryLogTarget = "app_lib::plugin::registry";

// The tools whose objects need the services of one turn, in their fixed order (the tool descriptors').
std::vector<std::string> request_scoped_tools();
// The global runtime tools, in registration order.
std::vector<std::string> global_runtime_tools();

// A string hash keyed at random per map, so no outside name can steer the maps' layout and no code can
// lean on their iteration order.
class RandomKeyedHash {
 public:
  using is_transparent = void;
  RandomKeyedHash();
  std::size_t operator()(std::string_view text) const;

 private:
  std::uint64_t k0_, k1_;
};

template <class V>
using NameMap = std::unordered_map<std::string, V, RandomKeyedHash, std::equal_to<>>;

// A plugin tool answers three synchronous questions.
class PluginTool {
 public:
  virtual ~PluginTool() = default;
  virtual std::string name() const = 0;
  virtual std::string description() const = 0;
  virtual nlohmann::json input_schema() const = 0;
};

using SharedRuntimeTool = std::shared_ptr<const tools::RuntimeTool>;
using RuntimeToolMap = NameMap<SharedRuntimeTool>;
using ToolDefinitionMap = NameMap<tools::ToolCatalogEntry>;
// The text beside each plugin tool carries no meaning for the registry.
using PluginToolMap = NameMap<std::pair<std::string, std::shared_ptr<const PluginTool>>>;
using SharedCapabilityPolicy = std::shared_ptr<const tools::CapabilityResolver>;

// One member and its lock. Touch `value` only while holding `lock` (read for reading, write for changes).
template <class T>
struct Guarded {
  mutable async::RwLock lock;
  T value;
};

class ToolRegistry {
 public:
  ToolRegistry() = default;
  // Unregisters every name of the definition map from the catalog.
  ~ToolRegistry();
  ToolRegistry(const ToolRegistry&) = delete;
  ToolRegistry& operator=(const ToolRegistry&) = delete;

  Guarded<RuntimeToolMap> runtime_tools;
  Guarded<ToolDefinitionMap> tool_definitions;
  Guarded<PluginToolMap> plugin_tools;
  Guarded<SharedCapabilityPolicy> capability_policy;  // empty: the dispatcher's default policy
  // The permission store of the conversation runtime built last; each new runtime replaces it.
  Guarded<std::shared_ptr<permissions::PermissionStore>> permission_store;
};
using SharedToolRegistry = std::shared_ptr<ToolRegistry>;

// Stores the tool under `name` and answers the object stored there before, if any (the caller holds the
// map's write lock).
SharedRuntimeTool insert_runtime_tool(RuntimeToolMap& map, std::string name, SharedRuntimeTool tool);
bool has_runtime_tool(const RuntimeToolMap& map, std::string_view name);
bool has_tool_definition(const ToolDefinitionMap& map, std::string_view name);
// In the runtime tool map or one of request_scoped_tools(): plugin and MCP tools must not shadow these.
bool is_runtime_tool_name(const RuntimeToolMap& map, std::string_view name);
bool is_request_scoped_tool(std::string_view name);
// The descriptor says the tool is described only per request (the skill-marketplace tools).
bool requires_description_override(std::string_view name);

// Adds the tool under the name its description reports for an empty context (not its name()), and a
// catalog entry {"type":"object","properties":{}} when the catalog lacks that name. An existing catalog
// entry is never replaced; a tool already stored under the name is replaced.
async::Task<void> register_runtime_tool(SharedToolRegistry registry, SharedRuntimeTool tool);

// Every runtime tool must have a definition or a catalog entry, and every request-scoped name a catalog
// entry. On success logs "ToolRegistry catalog consistency check passed (N global runtime tools, 18
// request-scoped runtime tools)"; otherwise answers the first mismatch's text.
async::Task<Status> check_tool_catalog_consistency(SharedToolRegistry registry);

// One fresh object of each global runtime tool, from the descriptors, in global_runtime_tools() order.
std::vector<SharedRuntimeTool> builtin_global_runtime_tools();

// Registers the tools one after another (each awaited), then runs the consistency check. A failure is a
// defect of the build: start-up must stop with its text before serving anything.
async::Task<Status> build_tool_registry(SharedToolRegistry registry,
                                        std::vector<SharedRuntimeTool> global_tools);
// The same over builtin_global_runtime_tools().
async::Task<Status> build_tool_registry(SharedToolRegistry registry);

}  // namespace tarvo::runtime::registry
