/*
 * Supplies the history preparation with its measures, names and settings: sizes and a fingerprint
 * of the message list, texts for log lines, recognition of results that were already shortened,
 * and the default limits. Sizes are bytes of serialised JSON, the unit in which
 * preprocess_turn_history also measures the history. The settings combine fixed figures with the
 * tool catalog's exemptions and an environment override, both looked up anew on each call. Apart
 * from the constant table of notices, nothing is kept between calls.
 */
#include "runtime/chat/preprocess_records.h"

#include "common/digits.h"
#include "common/json.h"
#include "common/siphash.h"
#include "common/unicode.h"
#include "platform/environment.h"
#include "runtime/tools/tool_catalog.h"

namespace tarvo::runtime::chat {

std::string_view trigger_name(PreprocessTrigger trigger) {
  switch (trigger) {
    case PreprocessTrigger::Normal: return "Normal";
    case PreprocessTrigger::ManualCompact: return "ManualCompact";
    case PreprocessTrigger::PromptTooLongRecovery: return "PromptTooLongRecovery";
  }
  // Reached only by a value outside the enumeration. Leaving out a default label lets the compiler
  // warn when a new trigger has no case.
  return "Normal";
}

std::string_view stage_name(PreprocessStage stage) {
  switch (stage) {
    case PreprocessStage::ToolResultBudget: return "ToolResultBudget";
    case PreprocessStage::Microcompact: return "Microcompact";
    case PreprocessStage::Collapse: return "Collapse";
    case PreprocessStage::AutoCompact: return "AutoCompact";
  }
  return "ToolResultBudget";
}

std::string stage_list_text(const std::vector<PreprocessStage>& stages) {
  std::string out = "[";
  for (std::size_t i = 0; i < stages.size(); ++i) {
    if (i > 0) out += ", ";
    out += stage_name(stages[i]);
  }
  out += "]";
  return out;
}

std::size_t json_chars(const nlohmann::json& value) { return to_json_text(value).size(); }

std::uint64_t json_chars(const Messages& messages) {
  std::uint64_t total = 0;
  // Adds up the messages alone, without the brackets and commas of an enclosing array: two
  // messages of 100 bytes give 200.
  for (const auto& m : messages) total += json_chars(m);
  return total;
}

std::uint64_t history_fingerprint(const Messages& messages) {
  auto hasher = siphasher13(0, 0);
  // The byte 0xFF cannot occur in UTF-8, so it marks where a message ends and moving text across a
  // boundary changes the hashed input. preprocess_turn_history hashes with the same keys and
  // separator in its own loop; change both together to keep the values comparable.
  static constexpr char kSeparator = static_cast<char>(0xFF);
  for (const auto& m : messages) {
    hasher.update(to_json_text(m));
    hasher.update(std::string_view(&kSeparator, 1));
  }
  return hasher.finish();
}

namespace {

// The fixed text on either side of the number in a notice's closing line.
struct NoticeLine {
  std::string_view begin;
  std::string_view end;
};

struct NoticeTag {
  std::string_view tag;
  std::vector<NoticeLine> lines;
};

const std::vector<NoticeTag>& notice_tags() {
  static const std::vector<NoticeTag> tags = {
      {"[budget-trimmed]", {{"[trimmed ", " chars to stay within the tool-result budget]"}}},
      {"[microcompacted]", {{"[tool result compacted: original size ", " chars]"}}},
      {"[collapsed]",
       {{"[duplicate tool result hidden: original size ", " chars]"},
        {"[long tool result hidden: original size ", " chars]"}}},
  };
  return tags;
}

}  // namespace

// Accepts a tag alone, or a tag, a line feed and any text whose last line is one of that tag's
// notices with a number in it, such as "[collapsed]\n[long tool result hidden: original size 9000
// chars]". A line feed after the notice makes the last line empty, so the text is refused.
bool tool_result_trim_notice(std::string_view text) {
  for (const auto& tag : notice_tags()) {
    if (text == tag.tag) return true;
    if (text.size() <= tag.tag.size() || !text.starts_with(tag.tag) || text[tag.tag.size()] != '\n') continue;
    std::string_view rest = text.substr(tag.tag.size() + 1);
    const auto nl = rest.rfind('\n');
    const std::string_view last = nl == std::string_view::npos ? rest : rest.substr(nl + 1);
    for (const auto& line : tag.lines) {
      // Both parts may match while sharing a space, as in "[trimmed chars to stay within the
      // tool-result budget]". Without this test the length of the number below would wrap around.
      if (last.size() < line.begin.size() + line.end.size()) continue;
      if (!last.starts_with(line.begin) || !last.ends_with(line.end)) continue;
      if (parse_unsigned<std::uint64_t>(
              last.substr(line.begin.size(), last.size() - line.begin.size() - line.end.size())))
        return true;
    }
  }
  return false;
}

// The pointer leads into the message and holds only while that message lives unchanged;
// tool_call_id_of gives a copy instead. "tool_call_id" is tried only when "toolCallId" is absent,
// not when it is empty or no string.
const std::string* tool_call_id_text(const nlohmann::json& message) {
  if (!message.is_object()) return nullptr;
  auto it = message.find("toolCallId");
  if (it == message.end()) it = message.find("tool_call_id");
  if (it == message.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return nullptr;
  return &it->get_ref<const std::string&>();
}

std::optional<std::string> tool_call_id_of(const nlohmann::json& message) {
  if (const std::string* id = tool_call_id_text(message)) return *id;
  return std::nullopt;
}

ProjectionDefaults tool_result_projection_defaults() {
  ProjectionDefaults out;
  for (const auto& name : tools::list_catalog_tool_names()) {
    auto meta = tools::lookup_catalog_tool_meta(name);
    if (meta && meta->exempt_from_result_projection != 0) out.exempt_tool_names.insert(name);
  }
  return out;
}

std::optional<std::uint64_t> parse_autocompact_threshold(const std::optional<std::string>& raw) {
  if (!raw || !unicode::is_valid_utf8(*raw)) return std::nullopt;
  const auto value = parse_unsigned<std::uint64_t>(unicode::trim(*raw));
  // Zero counts as no override, so the fallback applies. An unparsable text leaves `value` empty,
  // which does not equal 0 and is returned as none.
  if (value == 0u) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> autocompact_threshold_override() {
  return parse_autocompact_threshold(platform::env_var_bytes("TARVO_AUTOCOMPACT_THRESHOLD_CHARS"));
}

std::uint64_t autocompact_threshold_chars(std::uint64_t fallback) {
  return autocompact_threshold_override().value_or(fallback);
}

PreprocessSettings default_preprocess_settings() {
  PreprocessSettings s;
  s.context_window_tokens = 200000;
  // At the four characters per token used by preprocess_turn_history, 668000 is 167000 tokens,
  // below the window of 200000.
  s.threshold_chars = autocompact_threshold_chars(668000);
  s.turn_growth_chars = 80000;
  s.max_failures = 3;
  const auto defaults = tool_result_projection_defaults();
  s.tool_result_budget = {defaults.exempt_tool_names, 200000, 160};
  s.microcompact = {defaults.exempt_tool_names, defaults.min_total_chars, defaults.keep_recent};
  s.collapse = {8000, 2, 200};
  s.context_window = 200000;
  s.context_collapse_suppressed = false;
  return s;
}

std::optional<ContextBlock> render_project_context(const PreprocessSettings& settings) {
  if (!settings.project_context) return std::nullopt;
  const std::string_view trimmed = unicode::trim(*settings.project_context);
  // A blank context yields no block rather than an empty pair of tags.
  if (trimmed.empty()) return std::nullopt;
  return ContextBlock{"<project_context>\n" + std::string(trimmed) + "\n</project_context>", false};
}

std::size_t floor_char_boundary(std::string_view text, std::size_t len) {
  // Also keeps text[len] below in range. The loop then steps back over UTF-8 continuation bytes:
  // in "aé", three bytes long, a length of 2 falls inside the é and becomes 1.
  if (len >= text.size()) return text.size();
  while (len > 0 && (static_cast<unsigned char>(text[len]) & 0xC0) == 0x80) --len;
  return len;
}

}  // namespace tarvo::runtime::chat
