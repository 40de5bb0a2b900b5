#include "runtime/worker/worker_mechanics.h"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "common/unicode.h"
#include "llm/sub_agent.h"
#include "runtime/tools/tool_descriptor.h"

namespace tarvo::runtime::worker {
namespace {

template <class List>
bool contains(const List& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

struct ModelBudget {
  std::string_view part;
  std::uint32_t max_tokens;
};
// Order matters: the first part found decides ("o1" and "o3" are plain substrings).
constexpr std::array<ModelBudget, 21> kModelBudgets = {{
    {"claude-opus", 64000},
    {"claude-sonnet", 64000},
    {"claude", 8192},
    {"gpt-5", 128000},
    {"gpt-4", 32768},
    {"o1", 32768},
    {"o3", 32768},
    {"glm-4.5", 96000},
    {"glm-4.6", 96000},
    {"gemini-2", 64000},
    {"deepseek-v4", 384000},
    {"deepseek-chat-v4", 384000},
    {"deepseek", 8192},
    {"qwen-max-longcontext", 30000},
    {"qwen3", 16384},
    {"qwen-max-2025", 16384},
    {"qwen", 8192},
    {"doubao-1.5", 12288},
    {"doubao", 8192},
    {"kimi", 8192},
    {"moonshot", 8192},
}};

bool valid_tool_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::vector<std::string> worker_tool_whitelist(const std::vector<std::string>& available,
                                               const std::vector<std::string>& allowed,
                                               const std::vector<std::string>& denied, bool restricted,
                                               bool team) {
  using tools::WorkerAccess;
  std::vector<std::string> out;
  for (const std::string& name : available) {
    if (!allowed.empty() && !contains(allowed, name)) continue;
    if (contains(denied, name) || tools::worker_access(name) == WorkerAccess::Never) continue;
    out.push_back(name);
  }
  if (restricted && !out.empty()) {
    std::erase_if(out, [team](const std::string& name) {
      const WorkerAccess access = tools::worker_access(name);
      return access != WorkerAccess::Base && !(team && access == WorkerAccess::Team);
    });
  }
  if (team && !available.empty()) {
    for (const std::string& name : tools::worker_team_tool_names()) {
      if (contains(available, name) && !contains(out, name)) out.emplace_back(name);
    }
  }
  return out;
}

std::uint32_t max_output_tokens_for_model(std::string_view model) {
  std::string lowered(model);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  for (const ModelBudget& b : kModelBudgets)
    if (lowered.find(b.part) != std::string::npos) return b.max_tokens;
  return 8192;
}

tl::expected<llm::ToolCall, std::string> validate_streamed_tool_call(llm::ToolCall call) {
  if (!valid_tool_name(call.name))
    return tl::unexpected("tool_call name does not match " + std::string(kToolNamePattern));
  return llm::parse_tool_call_arguments(std::move(call));
}

tl::expected<tools::RuntimeToolCall, std::string> parse_runtime_tool_call(llm::ToolCall call,
                                                                          std::optional<std::string> label) {
  auto checked = llm::parse_tool_call_arguments(std::move(call));
  if (!checked) return tl::unexpected(checked.error());
  return tools::RuntimeToolCall{std::move(checked->id), std::move(checked->name), std::move(label),
                                std::move(checked->arguments)};
}

void add_pending_reminder(llm::History& messages, std::optional<std::string>& reminder) {
  if (!reminder) return;
  messages.push_back(new_chat_message("user", *reminder));
  reminder.reset();
}

llm::ChatMessage new_chat_message(std::string role, std::string content) {
  return llm::ChatMessage::make(std::move(role), std::move(content));
}

llm::ChatMessage assistant_message_with_tool_calls(std::string content, std::vector<llm::ToolCall> calls,
                                                   std::optional<std::string> thinking) {
  llm::ChatMessage m = llm::ChatMessage::make("assistant", std::move(content));
  m.tool_calls = std::move(calls);
  m.thinking = std::move(thinking);
  return m;
}

llm::ChatMessage tool_result_message(std::string tool_call_id, std::string tool_name, std::string content,
                                     bool is_error) {
  llm::ChatMessage m = llm::ChatMessage::make("tool", std::move(content));
  m.tool_call_id = std::move(tool_call_id);
  m.name = std::move(tool_name);
  m.is_error = is_error;
  return m;
}

std::string_view cut_at_char_boundary(std::string_view text, std::uint64_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = static_cast<std::size_t>(limit);
  while (end > 0 && is_continuation_byte(text[end])) --end;
  return text.substr(0, end);
}

std::string truncate_tool_output(std::string_view text, std::uint64_t limit) {
  if (text.size() <= limit) return std::string(text);
  return fmt::format(
      "{}\n[Output truncated: exceeded {} char limit. Use a more specific query to get smaller results.]",
      cut_at_char_boundary(text, limit), limit);
}

std::string truncate_with_ellipsis(std::string_view text, std::uint64_t limit) {
  if (text.size() <= limit) return std::string(text);
  return std::string(cut_at_char_boundary(text, limit)) + "...";
}

std::string escaped_preview(std::string_view text, std::size_t count) {
  std::string out;
  std::size_t taken = 0;
  auto put = [&](std::string_view piece) {
    for (char c : piece) {
      if (taken == count) return;
      out += c;
      ++taken;
    }
  };
  for (std::size_t pos = 0; pos < text.size() && taken < count;) {
    const char32_t c = unicode::next_scalar(text, pos);
    switch (c) {
      case U'\0': put("\\0"); break;
      case U'\t': put("\\t"); break;
      case U'\n': put("\\n"); break;
      case U'\r': put("\\r"); break;
      case U'"': put("\\\""); break;
      case U'\'': put("\\'"); break;
      case U'\\': put("\\\\"); break;
      default:
        if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) {
          put(fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c)));
        } else {
          unicode::append_utf8(out, c);
          ++taken;
        }
    }
  }
  return out;
}

std::string stop_reason_stored_form(llm::StopReason reason) { return std::string(enum_name(reason)); }

}  // namespace tarvo::runtime::worker
