#pragma once
// Putting the rendered prompt sections together into the one system prompt text of a turn.
#include <optional>
#include <string>
#include <vector>

#include "llm/prompts.h"

namespace tarvo::server::turn_host {

// Wholly blank sections are skipped; the others go in unchanged, in order, separated by "\n\n".
std::string join_system_prompt_sections(const std::vector<llm::SystemPromptPart>& sections);

// "[build_system_prompt] mode=daily len=<bytes> persona=<role or (none)> product_name=<name or (none)>"
std::string system_prompt_debug_line(const std::string& prompt, const std::optional<std::string>& persona_role,
                                     const std::optional<std::string>& product_name);

// A tenant's productName counts only when it is not empty.
std::optional<std::string> product_name_of(const std::optional<std::string>& tenant_product_name);

}  // namespace tarvo::server::turn_host
