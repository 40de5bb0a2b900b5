/*
 * Holds one process-wide map from tool name to definition, filled from the builtin descriptors at
 * first use. Lookups copy an entry out under a shared lock, so callers never hold a reference into
 * the map. Outside tools come and go through a count per name: the first registration writes the
 * entry and the last withdrawal takes it out. Runtime tools can also be inserted directly, without
 * a count, when their name is free.
 */
#include "runtime/tools/tool_catalog.h"

#include <atomic>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

#include "runtime/tools/tool_descriptor.h"

namespace tarvo::runtime::tools {

namespace {

std::atomic<std::uint64_t> g_build_count{0};

// The two maps and their locks. Register and unregister take the count lock first, then the catalog lock;
// readers take only the catalog lock, and only for as long as a copy takes.
struct Catalog {
  std::shared_mutex entries_mutex;
  std::unordered_map<std::string, ToolCatalogEntry> entries;
  std::shared_mutex counts_mutex;
  // A name's count is at least 1 between calls, because the last withdrawal erases the record
  // instead of leaving a zero.
  std::unordered_map<std::string, std::uint64_t> counts;  // only names that came in through registration
  std::vector<std::string> builtin_names;                 // fixed after the build
};

Catalog* build_builtin_tool_catalog() {
  auto* catalog = new Catalog;
  // Entry functions run inside the initialisation of the static in catalog(), so none of them may
  // look anything up in the catalog: re-entering that initialisation is undefined behaviour.
  for (auto& entry : builtin_tool_catalog_entries()) {
    catalog->builtin_names.push_back(entry.name);
    // The key is copied before the entry, its name included, is moved into the map.
    std::string key = entry.name;
    catalog->entries.insert_or_assign(std::move(key), std::move(entry));
  }
  g_build_count.fetch_add(1, std::memory_order_relaxed);
  return catalog;
}

// Built at the first use; callers that arrive during the build wait for it. It lives until the process ends,
// so no reader can outlive it.
Catalog& catalog() {
  static Catalog* const instance = build_builtin_tool_catalog();
  return *instance;
}

}  // namespace

ToolCatalogEntryMeta new_catalog_tool_entry(std::string_view name, std::string_view description) {
  ToolCatalogEntryMeta entry;
  entry.name = std::string(name);
  entry.display_name = std::string(name);
  entry.description = std::string(description);
  return entry;
}

ToolCatalogEntryMeta catalog_entry_with_capability(ToolCatalogEntryMeta entry, std::string_view key) {
  entry.capabilities = {std::string(key)};
  return entry;
}

// This overload keeps input_schema; passing a full entry through the other one would slice it off.
ToolCatalogEntry catalog_entry_with_capability(ToolCatalogEntry entry, std::string_view key) {
  entry.capabilities = {std::string(key)};
  return entry;
}

std::vector<ToolCatalogEntry> builtin_tool_catalog_entries() {
  std::vector<ToolCatalogEntry> entries;
  for (const ToolDescriptor& d : builtin_tool_descriptors()) entries.push_back(d.catalog_entry());
  return entries;
}

// Needs no lock, since the list does not change once the build is done.
std::vector<std::string> builtin_tool_names() { return catalog().builtin_names; }

std::optional<ToolCatalogEntryMeta> lookup_catalog_tool_meta(std::string_view name) {
  auto& c = catalog();
  std::shared_lock lock(c.entries_mutex);
  auto it = c.entries.find(std::string(name));
  if (it == c.entries.end()) return std::nullopt;
  // The cast selects the base part, so the schema is left out of the copy. The copy is complete
  // before the lock is released.
  return static_cast<const ToolCatalogEntryMeta&>(it->second);
}

ToolCatalogEntryMeta catalog_tool_meta_or(std::string_view name, std::string_view fallback_description) {
  if (auto entry = lookup_catalog_tool_meta(name)) return std::move(*entry);
  return new_catalog_tool_entry(name, fallback_description);
}

std::optional<ToolCatalogEntry> lookup_catalog_tool_entry(std::string_view name) {
  auto& c = catalog();
  std::shared_lock lock(c.entries_mutex);
  auto it = c.entries.find(std::string(name));
  if (it == c.entries.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> list_catalog_tool_names() {
  auto& c = catalog();
  std::shared_lock lock(c.entries_mutex);
  std::vector<std::string> names;
  names.reserve(c.entries.size());
  for (const auto& [name, entry] : c.entries) names.push_back(name);
  return names;
}

void register_catalog_tool(ToolCatalogEntry entry) {
  auto& c = catalog();
  std::unique_lock counts_lock(c.counts_mutex);
  // A name seen for the first time gets a count of 0 here, which is what marks it as new below.
  auto& count = c.counts[entry.name];
  if (count == 0) {
    // Nested inside the count lock, so two first registrations of one name cannot both write their
    // entry.
    std::unique_lock entries_lock(c.entries_mutex);
    std::string key = entry.name;
    c.entries.insert_or_assign(std::move(key), std::move(entry));
  }
  // Stops at the maximum: wrapping round to 0 would make the next registration look like the first
  // and replace the entry.
  if (count != std::numeric_limits<std::uint64_t>::max()) ++count;
}

std::optional<ToolCatalogEntry> unregister_catalog_tool(std::string_view name) {
  auto& c = catalog();
  std::unique_lock counts_lock(c.counts_mutex);
  auto it = c.counts.find(std::string(name));
  if (it == c.counts.end()) return std::nullopt;
  // After two registrations the first withdrawal lowers the count from 2 to 1 and answers nothing;
  // the second goes on to remove the entry.
  if (it->second >= 2) {
    --it->second;
    return std::nullopt;
  }
  c.counts.erase(it);
  std::unique_lock entries_lock(c.entries_mutex);
  // Extracting the node lets the entry be moved out to the caller instead of copied.
  auto node = c.entries.extract(std::string(name));
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

bool insert_catalog_tool_if_absent(ToolCatalogEntryMeta entry) {
  auto& c = catalog();
  ToolCatalogEntry full;
  static_cast<ToolCatalogEntryMeta&>(full) = std::move(entry);
  // The full entry is assembled before the lock is taken, which keeps readers waiting only for the
  // insertion itself.
  full.input_schema = nlohmann::json{{"type", "object"}, {"properties", nlohmann::json::object()}};
  std::unique_lock lock(c.entries_mutex);
  std::string key = full.name;
  // An existing entry stays untouched, and the flag in second reports whether the insertion took
  // place.
  return c.entries.try_emplace(std::move(key), std::move(full)).second;
}

nlohmann::ordered_json catalog_entry_to_json(const ToolCatalogEntry& entry) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["name"] = entry.name;
  json["display_name"] = entry.display_name;
  json["description"] = entry.description;
  json["capabilities"] = entry.capabilities;
  json["result_size_limit"] = entry.result_size_limit;
  // Both branches must have the same type; the default-constructed one is null, so the key is
  // present even without a timeout.
  json["default_timeout_secs"] = entry.default_timeout_secs
                                     ? nlohmann::ordered_json(*entry.default_timeout_secs)
                                     : nlohmann::ordered_json();
  json["read_only"] = entry.read_only;
  json["destructive"] = entry.destructive;
  json["exempt_from_result_projection"] = entry.exempt_from_result_projection;
  json["tool_group"] = entry.tool_group;
  // The schema's keys arrive already sorted, and the ordered copy keeps them that way.
  json["input_schema"] = nlohmann::ordered_json(entry.input_schema.get());
  return json;
}

namespace detail {
// Relaxed order is enough, as the number guards no other data.
std::uint64_t builtin_catalog_build_count() { return g_build_count.load(std::memory_order_relaxed); }
}  // namespace detail

}  // namespace tarvo::runtime::tools
