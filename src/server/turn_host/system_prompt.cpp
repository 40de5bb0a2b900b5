/*
 * Joins prompt sections into one text, formats a debug line about a prompt and turns an empty
 * product name into none. The functions keep no state between calls.
 */
#include "server/turn_host/system_prompt.h"

namespace tarvo::server::turn_host {

namespace {
bool is_blank(const std::string& s) { return s.find_first_not_of(" \t\r\n\v\f") == std::string::npos; }
}  // namespace

std::string join_system_prompt_sections(const std::vector<llm::SystemPromptPart>& sections) {
  std::string out;
  bool first = true;
  for (const auto& section : sections) {
    if (is_blank(section.text)) continue;
    // `first` follows the sections written, not those met, so skipped ones leave no stray
    // separator: " ", "A", "", "B" give "A", an empty line and "B".
    if (!first) out += "\n\n";
    out += section.text;
    first = false;
  }
  return out;
}

std::string system_prompt_debug_line(const std::string& prompt, const std::optional<std::string>& persona_role,
                                     const std::optional<std::string>& product_name) {
  return "[build_system_prompt] mode=daily len=" + std::to_string(prompt.size()) +
         " persona=" + persona_role.value_or("(none)") + " product_name=" + product_name.value_or("(none)");
}

std::optional<std::string> product_name_of(const std::optional<std::string>& tenant_product_name) {
  if (!tenant_product_name || tenant_product_name->empty()) return std::nullopt;
  return tenant_product_name;
}

}  // namespace tarvo::server::turn_host
