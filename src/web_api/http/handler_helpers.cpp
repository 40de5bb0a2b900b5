/*
 * Small stateless helpers that several handlers share. The two catalog functions work on the
 * process-wide tool catalog, one reading it into definitions and the other withdrawing names from
 * it.
 */
#include "web_api/http/handler_helpers.h"

#include "common/unicode.h"
#include "runtime/tools/tool_catalog.h"

namespace tarvo::web_api {

// Matching is exact and case-sensitive, so "WARN" gives 3, not 2.
int log_level_value(std::string_view level) {
  if (level == "error") return 1;
  if (level == "warn") return 2;
  if (level == "info") return 3;
  if (level == "debug") return 4;
  if (level == "trace") return 5;
  return 3;
}

std::filesystem::path global_config_json_path(const std::filesystem::path& data_home) {
  return data_home / "global" / "config.json";
}

std::optional<std::string> json_trimmed_text(const nlohmann::json& value) {
  // The type check must come first, because get_ref throws on a value of another type. "  a b "
  // gives "a b", and a string of blanks gives none.
  if (!value.is_string()) return std::nullopt;
  auto trimmed = unicode::trim(value.get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::vector<llm::ToolDefinition> catalog_tool_definitions() {
  std::vector<llm::ToolDefinition> out;
  for (const auto& name : runtime::tools::list_catalog_tool_names()) {
    auto entry = runtime::tools::lookup_catalog_tool_entry(name);
    if (!entry) continue;
    out.push_back(llm::ToolDefinition{entry->name, entry->description, entry->input_schema});
  }
  return out;
}

void drop_tool_registry(const std::vector<std::string>& catalog_registrations) {
  for (const auto& name : catalog_registrations) (void)runtime::tools::unregister_catalog_tool(name);
}

}  // namespace tarvo::web_api
