// dump_tool_catalog: prints the builtin tool catalog, one compact JSON object per entry in the catalog's
// fixed order (keys name, display_name, description, capabilities, result_size_limit, default_timeout_secs,
// read_only, destructive, exempt_from_result_projection, tool_group, input_schema).
//
// Built with the tests as its own program; it is not a test source of the runtime test executable.
#include <cstdio>
#include <string>

#include "common/json.h"
#include "runtime/tools/tool_catalog.h"

int main() {
  using namespace tarvo::runtime::tools;
  for (const auto& name : builtin_tool_names()) {
    auto entry = lookup_catalog_tool_entry(name);
    if (!entry) continue;
    const std::string line = tarvo::to_json_text(catalog_entry_to_json(*entry)) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}
