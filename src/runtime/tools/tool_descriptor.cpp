#include "runtime/tools/tool_descriptor.h"

#include <algorithm>
#include <climits>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <type_traits>
#include <utility>

#include "runtime/tools/tool_definitions.h"

namespace tarvo::runtime::tools {

namespace {

struct DescriptorTable {
  std::shared_mutex mutex;
  std::vector<ToolDescriptor> builtin = builtin_tool_descriptors();
  std::vector<ToolDescriptor> added;
};

DescriptorTable& table() {
  static DescriptorTable* const instance = new DescriptorTable;  // lives until the process ends
  return *instance;
}

// The descriptors in order, each passed to `visit` under the read lock.
template <class Visit>
void for_each_descriptor(Visit&& visit) {
  auto& t = table();
  std::shared_lock lock(t.mutex);
  for (const auto& d : t.builtin) visit(d);
  for (const auto& d : t.added) visit(d);
}

// `read` over the named descriptor under the read lock, or `missing` when there is none; the last one
// added under a name wins over a builtin one.
template <class Read, class Missing>
auto read_descriptor(std::string_view name, Read&& read, Missing missing) {
  auto& t = table();
  std::shared_lock lock(t.mutex);
  auto named = [name](const ToolDescriptor& d) { return d.name == name; };
  if (auto it = std::find_if(t.added.rbegin(), t.added.rend(), named); it != t.added.rend()) return read(*it);
  if (auto it = std::find_if(t.builtin.rbegin(), t.builtin.rend(), named); it != t.builtin.rend())
    return read(*it);
  return missing;
}

template <class Keep>
std::vector<std::string> names_where(Keep&& keep) {
  std::vector<std::string> out;
  for_each_descriptor([&](const ToolDescriptor& d) {
    if (keep(d)) out.push_back(d.name);
  });
  return out;
}

// The descriptors that pass (each as `take` makes it), stably ordered by their slot; unplaced ones (-1)
// after the placed.
template <class Keep, class Slot, class Take>
auto by_slot(Keep&& keep, Slot&& slot, Take&& take) {
  using Taken = std::invoke_result_t<Take&, const ToolDescriptor&>;
  std::vector<std::pair<int, Taken>> placed;
  for_each_descriptor([&](const ToolDescriptor& d) {
    const int place = std::invoke(slot, d);
    if (keep(d)) placed.emplace_back(place < 0 ? INT_MAX : place, take(d));
  });
  std::stable_sort(placed.begin(), placed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Taken> out;
  out.reserve(placed.size());
  for (auto& [rank, taken] : placed) out.push_back(std::move(taken));
  return out;
}

template <class Keep, class Slot>
std::vector<std::string> names_by_slot(Keep&& keep, Slot&& slot) {
  return by_slot(std::forward<Keep>(keep), std::forward<Slot>(slot),
                 [](const ToolDescriptor& d) { return d.name; });
}

bool is_request_scoped(const ToolDescriptor& d) { return d.scope == ToolScope::RequestScoped; }

}  // namespace

std::vector<ToolDescriptor> builtin_tool_descriptors() {
  // The one registration of every builtin tool (tool_definitions.h), in catalog order.
  return {TARVO_BUILTIN_TOOLS(TARVO_BUILTIN_TOOL_DESCRIPTOR)};
}

std::vector<ToolDescriptor> tool_descriptors() {
  std::vector<ToolDescriptor> out;
  for_each_descriptor([&](const ToolDescriptor& d) { out.push_back(d); });
  return out;
}

std::optional<ToolDescriptor> find_tool_descriptor(std::string_view name) {
  return read_descriptor(
      name, [](const ToolDescriptor& d) { return std::optional<ToolDescriptor>(d); },
      std::optional<ToolDescriptor>());
}

void add_tool_descriptor(ToolDescriptor descriptor) {
  std::optional<ToolCatalogEntry> entry;
  if (descriptor.catalog_entry && !lookup_catalog_tool_meta(descriptor.name))
    entry = descriptor.catalog_entry();
  {
    auto& t = table();
    std::unique_lock lock(t.mutex);
    auto same = [&](const ToolDescriptor& d) { return d.name == descriptor.name; };
    std::erase_if(t.added, same);
    t.added.push_back(std::move(descriptor));
  }
  // The catalog's lock is never taken inside the table's.
  if (entry) register_catalog_tool(std::move(*entry));
}

void remove_tool_descriptor(std::string_view name) {
  {
    auto& t = table();
    std::unique_lock lock(t.mutex);
    if (std::erase_if(t.added, [&](const ToolDescriptor& d) { return d.name == name; }) == 0) return;
  }
  (void)unregister_catalog_tool(name);
}

bool tool_has(std::string_view name, bool ToolDescriptor::*flag) {
  return read_descriptor(
      name, [flag](const ToolDescriptor& d) { return d.*flag; }, false);
}

std::vector<std::string> tool_names_with(bool ToolDescriptor::*flag) {
  return names_where([flag](const ToolDescriptor& d) { return d.*flag; });
}

bool is_withheld_tool(std::string_view name) {
  return read_descriptor(
      name, [](const ToolDescriptor& d) { return !d.offered_to_model; }, false);
}

std::vector<std::string> offered_tool_names() { return tool_names_with(&ToolDescriptor::offered_to_model); }

std::vector<std::string> request_scoped_tool_names() {
  return names_by_slot(is_request_scoped, &ToolDescriptor::request_scoped_slot);
}

std::vector<ToolDescriptor> request_scoped_tool_descriptors() {
  return by_slot(is_request_scoped, &ToolDescriptor::request_scoped_slot,
                 [](const ToolDescriptor& d) { return d; });
}

std::vector<std::string> global_tool_names() {
  return names_where([](const ToolDescriptor& d) { return d.scope == ToolScope::Global; });
}

WorkerAccess worker_access(std::string_view name) {
  return read_descriptor(
      name, [](const ToolDescriptor& d) { return d.workers; }, WorkerAccess::Any);
}

std::vector<std::string> worker_team_tool_names() {
  return names_by_slot([](const ToolDescriptor& d) { return d.workers == WorkerAccess::Team; },
                       &ToolDescriptor::worker_team_slot);
}

std::vector<std::string> builtin_agent_tool_names(int BuiltinAgentSlots::*agent) {
  return names_by_slot([agent](const ToolDescriptor& d) { return d.agents.*agent >= 0; },
                       [agent](const ToolDescriptor& d) { return d.agents.*agent; });
}

}  // namespace tarvo::runtime::tools
