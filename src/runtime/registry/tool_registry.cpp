/*
 * Fills the shared tool registry at start-up and answers questions about tool names. Building
 * registers the tools one by one, each going first into the runtime map and then, if its name is
 * new there, into the catalog; a consistency check over both follows. The map helpers take no lock
 * themselves, so their callers must already hold the one that guards the map. Names of
 * request-scoped tools come from the descriptors and are checked against the catalog only.
 */
#include "runtime/registry/tool_registry.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <utility>

#include "common/async/task.h"
#include "common/siphash.h"
#include "logging/logging.h"
#include "platform/random.h"
#include "runtime/tools/tool_descriptor.h"

namespace tarvo::runtime::registry {

namespace {

// Folds eight random bytes into one number, first byte highest: 0x01 followed by 0x02 gives 0x0102
// after two steps.
std::uint64_t random_u64() {
  std::array<std::uint8_t, 8> bytes{};
  platform::random_bytes(bytes);
  std::uint64_t value = 0;
  for (std::uint8_t b : bytes) value = (value << 8) | b;
  return value;
}

}  // namespace

// Keys are drawn once per default-constructed object, so two maps built separately place the same
// name differently.
RandomKeyedHash::RandomKeyedHash() : k0_(random_u64()), k1_(random_u64()) {}

// Taking a view lets a lookup hash a name without building a std::string, and both forms of the
// same text hash alike.
std::size_t RandomKeyedHash::operator()(std::string_view text) const {
  return static_cast<std::size_t>(siphash13(text, k0_, k1_));
}

ToolRegistry::~ToolRegistry() {
  // Nobody else can hold a lock now: the last reference is going.
  for (const auto& [name, entry] : tool_definitions.value) {
    (void)entry;
    (void)tools::unregister_catalog_tool(name);
  }
}

SharedRuntimeTool insert_runtime_tool(RuntimeToolMap& map, std::string name, SharedRuntimeTool tool) {
  auto found = map.find(name);
  if (found == map.end()) {
    map.emplace(std::move(name), std::move(tool));
    return nullptr;
  }
  // The earlier object is handed back instead of being destroyed here, so the caller decides when
  // that reference goes.
  return std::exchange(found->second, std::move(tool));
}

bool has_runtime_tool(const RuntimeToolMap& map, std::string_view name) {
  return map.find(name) != map.end();
}

bool has_tool_definition(const ToolDefinitionMap& map, std::string_view name) {
  return map.find(name) != map.end();
}

std::vector<std::string> request_scoped_tools() { return tools::request_scoped_tool_names(); }

std::vector<std::string> global_runtime_tools() { return tools::global_tool_names(); }

// A name without a descriptor answers false, the same as a tool of another scope.
bool is_request_scoped_tool(std::string_view name) {
  std::optional<tools::ToolDescriptor> d = tools::find_tool_descriptor(name);
  return d && d->scope == tools::ToolScope::RequestScoped;
}

bool is_runtime_tool_name(const RuntimeToolMap& map, std::string_view name) {
  return has_runtime_tool(map, name) || is_request_scoped_tool(name);
}

bool requires_description_override(std::string_view name) {
  return tools::tool_has(name, &tools::ToolDescriptor::described_per_request);
}

async::Task<void> register_runtime_tool(SharedToolRegistry registry, SharedRuntimeTool tool) {
  // Awaited before the write lock is taken, so a slow description does not block the registry's
  // readers.
  tools::ToolCatalogEntryMeta data = co_await tool->description(tools::ToolDescriptionContext{});
  // Copied, not moved, because `data` goes whole to the catalog at the end.
  std::string name = data.name;
  TLOG_INFO(kRegistryLogTarget, "Registering runtime tool: {}", name);
  {
    auto write = co_await registry->runtime_tools.lock.write();
    SharedRuntimeTool replaced = insert_runtime_tool(registry->runtime_tools.value, name, std::move(tool));
    (void)replaced;
  }
  // The map's lock is released: the catalog's own lock is never taken inside a registry write.
  if (!tools::lookup_catalog_tool_entry(name)) (void)tools::insert_catalog_tool_if_absent(std::move(data));
}

async::Task<Status> check_tool_catalog_consistency(SharedToolRegistry registry) {
  // Both read locks are held to the end, so the maps cannot change between the checks and the
  // counts logged on success.
  auto runtime_read = co_await registry->runtime_tools.lock.read();
  auto definitions_read = co_await registry->tool_definitions.lock.read();
  for (const auto& [name, tool] : registry->runtime_tools.value) {
    (void)tool;
    // A definition in the registry is enough; the catalog is consulted only for names without one.
    if (has_tool_definition(registry->tool_definitions.value, name)) continue;
    if (!tools::lookup_catalog_tool_entry(name)) {
      co_return fail("ToolRegistry consistency error: RuntimeTool '" + name +
                     "' is registered but missing from the tool catalog");
    }
  }
  const std::vector<std::string> scoped = request_scoped_tools();
  for (const std::string& name : scoped) {
    if (!tools::lookup_catalog_tool_entry(name)) {
      co_return fail("ToolRegistry consistency error: request-scoped RuntimeTool '" + name +
                     "' is missing from TOOL_CATALOG");
    }
  }
  TLOG_INFO(
      kRegistryLogTarget,
      "ToolRegistry catalog consistency check passed ({} global runtime tools, {} request-scoped runtime "
      "tools)",
      registry->runtime_tools.value.size(), scoped.size());
  co_return Status{};
}

std::vector<SharedRuntimeTool> builtin_global_runtime_tools() {
  std::vector<SharedRuntimeTool> out;
  // A global descriptor with no factory is passed over without an error, so it is missing from the
  // result.
  for (const tools::ToolDescriptor& d : tools::tool_descriptors())
    if (d.scope == tools::ToolScope::Global && d.make_global_tool) out.push_back(d.make_global_tool());
  return out;
}

async::Task<Status> build_tool_registry(SharedToolRegistry registry,
                                        std::vector<SharedRuntimeTool> global_tools) {
  // One at a time and in order: of two tools reporting the same name, the later one stays in the
  // map.
  for (auto& tool : global_tools) co_await register_runtime_tool(registry, std::move(tool));
  Status checked = co_await check_tool_catalog_consistency(registry);
  // The failure is logged and also returned, since stopping is left to the caller.
  if (!checked) TLOG_ERROR(kRegistryLogTarget, "{}", checked.error().message());
  co_return checked;
}

async::Task<Status> build_tool_registry(SharedToolRegistry registry) {
  co_return co_await build_tool_registry(std::move(registry), builtin_global_runtime_tools());
}

}  // namespace tarvo::runtime::registry
