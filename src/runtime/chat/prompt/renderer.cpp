/*
 * Turns prompt parts into text blocks and wraps them as one system message, which is left out when
 * no block survives.
 */
#include "runtime/chat/prompt/renderer.h"

#include "common/unicode.h"

namespace tarvo::runtime::chat::prompt {

std::vector<nlohmann::json> render_system_prompt_blocks(const std::vector<llm::SystemPromptPart>& blocks) {
  std::vector<nlohmann::json> out;
  for (const llm::SystemPromptPart& block : blocks) {
    // Trimming serves only this test; the block keeps its own white space.
    if (unicode::trim(block.text).empty()) continue;
    nlohmann::json rendered{{"type", "text"}, {"text", block.text}};
    // Every class but None gets the same mark.
    if (block.cache != llm::CacheClass::None)
      rendered["cache_control"] = nlohmann::json{{"type", "ephemeral"}};
    out.push_back(std::move(rendered));
  }
  return out;
}

std::optional<nlohmann::json> render_system_message(
    const std::optional<std::vector<llm::SystemPromptPart>>& blocks) {
  if (!blocks) return std::nullopt;
  std::vector<nlohmann::json> rendered = render_system_prompt_blocks(*blocks);
  // Avoids a system message with an empty content array.
  if (rendered.empty()) return std::nullopt;
  return nlohmann::json{{"role", "system"}, {"content", std::move(rendered)}};
}

}  // namespace tarvo::runtime::chat::prompt
