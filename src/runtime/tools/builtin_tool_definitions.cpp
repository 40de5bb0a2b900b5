#include "runtime/tools/builtin_tool_definitions.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <unordered_map>

#include "llm/gateway.h"
#include "runtime/tools/tool_catalog.h"

namespace tarvo::runtime::tools {

std::vector<llm::ToolDefinition> builtin_tool_definitions() {
  // The catalog hands out its names in no order; a fixed order keeps the request text stable.
  const auto builtin = builtin_tool_names();
  std::unordered_map<std::string, std::size_t> rank;
  for (std::size_t i = 0; i < builtin.size(); ++i) rank.emplace(builtin[i], i);
  auto names = list_catalog_tool_names();
  std::sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
    const auto ra = rank.find(a), rb = rank.find(b);
    const std::size_t ia = ra == rank.end() ? builtin.size() : ra->second;
    const std::size_t ib = rb == rank.end() ? builtin.size() : rb->second;
    return ia != ib ? ia < ib : a < b;
  });

  std::vector<llm::ToolDefinition> definitions;
  definitions.reserve(names.size());
  for (const auto& name : names) {
    // An entry withdrawn between the two reads is simply not offered.
    auto entry = lookup_catalog_tool_entry(name);
    if (!entry) continue;
    definitions.push_back({entry->name, entry->description, std::move(entry->input_schema)});
  }
  return definitions;
}

void install_builtin_tool_catalog() { llm::set_builtin_tool_catalog(builtin_tool_definitions()); }

}  // namespace tarvo::runtime::tools
