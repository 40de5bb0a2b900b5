#include "connector/im/shared/interaction_prompt.h"

#include <vector>

#include <nlohmann/json.hpp>

#include "common/unicode.h"
#include "connector/im/shared/pending_answer.h"

namespace tarvo::connector::im::shared {
namespace {

// The member's trimmed text when it is a string that is not blank.
std::optional<std::string> trimmed_member(const nlohmann::json& payload, const char* key) {
  if (!payload.is_object()) return std::nullopt;
  auto it = payload.find(key);
  if (it == payload.end() || !it->is_string()) return std::nullopt;
  auto trimmed = unicode::trim(it->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::string permission_prompt(const nlohmann::json& payload) {
  std::string text = "需要你确认后才能继续。\n工具：";
  text += trimmed_member(payload, "toolName").value_or("工具调用");
  text += "\n";
  text += trimmed_member(payload, "message").value_or("此操作需要你的确认后才能继续。");
  std::vector<std::string> suggestions;
  if (payload.is_object()) {
    auto it = payload.find("suggestions");
    if (it != payload.end() && it->is_array()) {
      for (const auto& item : *it) {
        if (!item.is_string()) continue;
        auto trimmed = unicode::trim(item.get_ref<const std::string&>());
        if (!trimmed.empty()) suggestions.emplace_back(trimmed);
      }
    }
  }
  if (!suggestions.empty()) {
    text += "\n建议：\n";
    for (std::size_t i = 0; i < suggestions.size(); ++i) {
      if (i > 0) text += "\n";
      text += "- " + suggestions[i];
    }
  }
  text += "\n\n请直接回复你的决定，例如「仅本次允许」「永久允许」或「拒绝」。";
  return text;
}

std::optional<std::string> question_prompt(const nlohmann::json& payload) {
  if (!payload.is_object()) return std::nullopt;
  auto kind = payload.find("kind");
  if (kind != payload.end() && kind->is_string() &&
      kind->get_ref<const std::string&>() != "askUserQuestion") {
    return std::nullopt;
  }
  auto inner = payload.find("payload");
  if (inner == payload.end()) return std::nullopt;
  auto questions = parse_pending_questions(*inner);
  if (questions.empty()) return std::nullopt;
  std::string text = "需要你补充以下信息：";
  for (std::size_t i = 0; i < questions.size(); ++i) {
    const auto& q = questions[i];
    text += "\n" + std::to_string(i + 1) + ". " + q.question;
    if (q.multi_select) text += "（可多选）";
    if (!q.options.empty()) {
      text += "\n   可选：";
      for (std::size_t j = 0; j < q.options.size(); ++j) {
        if (j > 0) text += "、";
        text += q.options[j];
      }
    }
  }
  text += "\n请按问题顺序逐行回复，也可以直接自然语言回答。";
  return text;
}

}  // namespace

std::optional<std::string> render_interaction_prompt_text(std::string_view event_name,
                                                          const nlohmann::json& payload) {
  if (event_name == "permission:ask") return permission_prompt(payload);
  if (event_name == "interaction:required") return question_prompt(payload);
  return std::nullopt;
}

}  // namespace tarvo::connector::im::shared
