#pragma once
// The process-wide catalog of tool definitions: for every tool name the text the model is shown (name,
// description, JSON input schema) and the attributes the rest of the runtime reads about the tool.
//
// It is built once, at its first use, from the 35 builtin entries, and afterwards changes only through
// counted registration of outside tools (MCP servers) and the tool registry's direct insertion of runtime
// tools it lacks. Every lookup hands out an independent copy; names are exact, case-sensitive byte strings.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/shared_json.h"

namespace tarvo::runtime::tools {

// What a tool answers when asked for its catalog entry when the catalog lacks its name.
inline constexpr std::string_view kReadFallbackDescription = "Read workspace file";
inline constexpr std::string_view kGlobFallbackDescription = "Search files";
inline constexpr std::string_view kWriteFallbackDescription = "Write workspace file";
inline constexpr std::string_view kEditFallbackDescription = "Edit workspace file";
inline constexpr std::string_view kGrepFallbackDescription = "Search file content";
inline constexpr std::string_view kPowerShellFallbackDescription = "Execute PowerShell command";

// Capability keys of the builtin entries; MCP tools carry kMcpCapability.
inline constexpr std::string_view kWorkspaceReadCapability = "workspace:read";
inline constexpr std::string_view kWorkspaceWriteCapability = "workspace:write";
inline constexpr std::string_view kNetworkCapability = "network";
inline constexpr std::string_view kMcpCapability = "mcp";

inline constexpr std::uint64_t kDefaultResultSizeLimit = 8000;

// A catalog entry without its input schema: what the tools' catalog_entry operation answers.
struct ToolCatalogEntryMeta {
  std::optional<std::uint64_t> default_timeout_secs;  // seconds; the shell tools use it without a "timeout"
  std::string name;
  std::string display_name;  // always equal to name
  std::string description;
  std::vector<std::string> capabilities;  // in the order the capability resolver checks them
  std::uint64_t result_size_limit = kDefaultResultSizeLimit;
  std::uint8_t read_only = 0;
  std::uint8_t destructive = 0;
  std::uint8_t exempt_from_result_projection = 0;  // the chat history projection never shortens its results
  std::uint8_t tool_group = 0;                     // 0 file/shell/search/agenda, 1 image, 2 agent, 3 support

  bool operator==(const ToolCatalogEntryMeta&) const = default;
};

// The full entry. Objects inside input_schema are plain nlohmann::json, so they serialize with their keys in
// ascending byte order whatever order they were built in; arrays keep their order. The schema is shared by
// the entry's copies: an MCP server's tools keep one tree between the connection and the registry.
struct ToolCatalogEntry : ToolCatalogEntryMeta {
  SharedJson input_schema;

  bool operator==(const ToolCatalogEntry&) const = default;
};

// A fresh entry: both strings copied, display_name = name, every other field at its default.
ToolCatalogEntryMeta new_catalog_tool_entry(std::string_view name, std::string_view description);
// The entry with its capabilities replaced by the single key.
ToolCatalogEntryMeta catalog_entry_with_capability(ToolCatalogEntryMeta entry, std::string_view key);
ToolCatalogEntry catalog_entry_with_capability(ToolCatalogEntry entry, std::string_view key);

// The 35 builtin entries in their fixed order, freshly built (the catalog is built from these).
std::vector<ToolCatalogEntry> builtin_tool_catalog_entries();

// The names of the builtin entries in their fixed order.
std::vector<std::string> builtin_tool_names();

std::optional<ToolCatalogEntryMeta> lookup_catalog_tool_meta(std::string_view name);
// What a tool answers for its catalog entry: the catalog's entry of its name, or, when the catalog lacks the
// name, a fresh one of the name and the tool's fallback text.
ToolCatalogEntryMeta catalog_tool_meta_or(std::string_view name, std::string_view fallback_description);
std::optional<ToolCatalogEntry> lookup_catalog_tool_entry(std::string_view name);
// Every name in the catalog, in no particular order.
std::vector<std::string> list_catalog_tool_names();

// Counted registration of an outside tool. The first registration of a name puts its entry in (replacing a
// builtin entry of that name); later ones only count, and their entries are dropped.
void register_catalog_tool(ToolCatalogEntry entry);
// Withdraws one registration. The last one removes the name and answers the removed entry; names that were
// never registered (builtin names among them) are left alone.
std::optional<ToolCatalogEntry> unregister_catalog_tool(std::string_view name);

// The tool registry's insertion of a runtime tool the catalog lacks: the entry goes in with the schema
// {"type":"object","properties":{}}, uncounted, so unregistration never removes it. False, and nothing
// changes, when the name is already present.
bool insert_catalog_tool_if_absent(ToolCatalogEntryMeta entry);

// One entry as a JSON object with the keys name, display_name, description, capabilities,
// result_size_limit, default_timeout_secs (null when none), read_only, destructive,
// exempt_from_result_projection, tool_group and input_schema, in that order.
nlohmann::ordered_json catalog_entry_to_json(const ToolCatalogEntry& entry);

namespace detail {
// How many times the builtin catalog has been built in this process (0 before the first use).
std::uint64_t builtin_catalog_build_count();
}  // namespace detail

}  // namespace tarvo::runtime::tools
