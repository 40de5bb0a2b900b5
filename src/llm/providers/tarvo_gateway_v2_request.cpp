/*
 * Turns a model request into the body of a gateway call and writes it, with the bearer key, into
 * an HTTP request. build_v2_request first scans the whole history for what shapes the policy
 * (replayed thinking blocks, images, the reply language) and then converts system blocks, messages
 * and tools. Malformed thinking blocks, tool calls and tool results are logged and dropped rather
 * than failing the call. Capabilities, reasoning effort and the tool list derive from the same few
 * flags, so a change to one has to keep the others in step.
 */
#include "llm/providers/tarvo_gateway_v2_request.h"

#include <array>
#include <string_view>

#include "common/json.h"
#include "common/json_record.h"
#include "common/path_text.h"
#include "common/unicode.h"
#include "llm/sub_agent.h"
#include "logging/logging.h"
#include "net/http_message.h"

namespace tarvo::llm::providers {

namespace {

constexpr const char* kLogTarget = "app_lib::llm::providers::tarvo_gateway_v2";

constexpr const char* kChineseReminder =
    "<system-reminder>\nVisible Reply Language: Chinese (zh-CN, 中文).\nThe latest natural-language user "
    "request in "
    "this turn is Chinese. All user-visible assistant prose must stay in Chinese, including brief "
    "status/narration before tool calls. Keep code, file paths, commands, API fields, proper nouns, and "
    "requested foreign-language content unchanged.\n</system-reminder>";
constexpr const char* kEnglishReminder =
    "<system-reminder>\nVisible Reply Language: English.\nThe latest natural-language user request in this "
    "turn is "
    "English. All user-visible assistant prose must stay in English, including brief status/narration before "
    "tool calls. Keep code, file paths, commands, API fields, proper nouns, and requested foreign-language "
    "content unchanged.\n</system-reminder>";

enum class ReplyLanguage { Chinese, English };

// Covers Han ideographs only; kana, Hangul and CJK punctuation fall outside these ranges and do
// not count as Chinese.
bool is_cjk_ideograph(char32_t c) {
  return (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0x20000 && c <= 0x2A6DF) || (c >= 0x2A700 && c <= 0x2CEAF);
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Searches from the newest message back and takes the first user message that gives a clear
// answer, so a recent switch of language wins over older turns. When no message decides, the
// result is empty and no reminder is added.
std::optional<ReplyLanguage> visible_reply_language(const History& messages) {
  static constexpr std::array<std::string_view, 6> kSkipped = {
      "[动态上下文", "<system-reminder>", "# agentsMd", "`", "http://", "https://"};
  for (std::size_t i = messages.size(); i-- > 0;) {
    const ChatMessage* it = &messages[i];
    if (it->role != "user") continue;
    std::string_view text = unicode::trim(it->content);
    if (text.empty()) continue;
    bool skipped = false;
    // A matching prefix rules out the whole message, including any prose after it; the text is
    // already trimmed, so leading blanks do not hide a prefix.
    for (auto prefix : kSkipped) skipped = skipped || starts_with(text, prefix);
    if (skipped) continue;
    std::size_t ascii_letters = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
      const char32_t c = unicode::next_scalar(text, pos);
      // One ideograph is enough, wherever it stands: "fix the 登录 page" counts as Chinese although
      // most of it is Latin letters.
      if (is_cjk_ideograph(c)) return ReplyLanguage::Chinese;
      if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) ++ascii_letters;
    }
    // A text such as "ok" or "123" has too few letters to decide, and the search goes on to an
    // older message.
    if (ascii_letters >= 3) return ReplyLanguage::English;
  }
  return std::nullopt;
}

// The checks run in order of precedence: the reasoner model beats replayed thinking, which beats
// the requested mode. With replay the result is therefore "medium" even when thinking is disabled,
// and a token budget counts only in the Enabled case.
std::string reasoning_effort(bool reasoner, bool replay, const ThinkingMode& thinking) {
  if (reasoner) return "high";
  if (replay) return "medium";
  switch (thinking.kind) {
    case ThinkingMode::Kind::Disabled:
      return "off";
    case ThinkingMode::Kind::Adaptive:
      return "medium";
    case ThinkingMode::Kind::Enabled:
      break;
  }
  // Each bound belongs to the next level up: 4095 gives "low", 4096 gives "medium" and 16384 gives
  // "xhigh".
  const auto b = thinking.budget_tokens;
  if (b < 2048) return "minimal";
  if (b < 4096) return "low";
  if (b < 8192) return "medium";
  if (b < 16384) return "high";
  return "xhigh";
}

// The members of `candidate` that say where a thinking block came from.
nlohmann::json provenance_of(const nlohmann::json& candidate) {
  nlohmann::json out = nlohmann::json::object();
  for (const char* key : {"api", "provider", "model", "response_id", "response_model"}) {
    auto it = candidate.find(key);
    if (it != candidate.end()) out[key] = *it;
  }
  return out;
}

GatewayV2ContentPart thinking_part_from_block(const nlohmann::json& block) {
  GatewayV2ContentPart part;
  part.type = "thinking";
  // The first key present ends the search even if its value is not a string, in which case the
  // part's text keeps its default.
  for (const char* key : {"thinking", "text", "data"}) {
    auto it = block.find(key);
    if (it == block.end()) continue;
    if (it->is_string()) part.text = it->get<std::string>();
    break;
  }
  if (auto sig = block.find("signature"); sig != block.end() && sig->is_string())
    part.signature = sig->get<std::string>();
  std::optional<nlohmann::json> source;
  auto outer = block.find("source");
  // Provenance is looked for from the inside out: source.source, then source, then the block
  // itself. An object with none of the known members counts as a miss, so a source holding only an
  // unrelated field still falls through to the block.
  if (outer != block.end() && outer->is_object()) {
    auto inner = outer->find("source");
    if (inner != outer->end() && inner->is_object()) {
      auto found = provenance_of(*inner);
      if (!found.empty()) source = std::move(found);
    }
    if (!source) {
      auto found = provenance_of(*outer);
      if (!found.empty()) source = std::move(found);
    }
  }
  if (!source) {
    auto found = provenance_of(block);
    if (!found.empty()) source = std::move(found);
  }
  part.source = std::move(source);
  part.opaque = true;
  return part;
}

GatewayV2ContentPart text_part(std::string text) {
  GatewayV2ContentPart part;
  part.type = "text";
  part.text = std::move(text);
  return part;
}

std::optional<std::string> trimmed(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string(unicode::trim(*text));
}

bool present_and_not_blank(const std::optional<std::string>& text) {
  return text && !unicode::trim(*text).empty();
}

// Parts are appended in a fixed order: text, plain thinking, thinking blocks, the multimodal turn,
// tool calls. A thinking block or tool call that fails its check is left out singly, and the rest
// of the message is kept.
GatewayV2Message convert_message(const ChatMessage& m) {
  GatewayV2Message out;
  out.role = m.role == "tool" ? "tool_result" : m.role;
  if (!m.content.empty()) out.content.push_back(text_part(m.content));
  if (m.thinking) {
    GatewayV2ContentPart part;
    part.type = "thinking";
    part.text = *m.thinking;
    out.content.push_back(std::move(part));
  }
  if (m.thinking_blocks) {
    for (const auto& block : *m.thinking_blocks) {
      if (!block.is_object()) {
        TLOG_WARN(kLogTarget, "[tarvo-v2] dropping invalid non-object thinking block");
        continue;
      }
      out.content.push_back(thinking_part_from_block(block));
    }
  }
  if (m.multimodal_turn) {
    for (const auto& block : m.multimodal_turn->image_blocks) {
      if (auto* text = std::get_if<AnthropicTextBlock>(&block)) {
        out.content.push_back(text_part(text->text));
      } else if (auto* image = std::get_if<AnthropicImageBlock>(&block)) {
        const auto& source = std::get<AnthropicBase64Source>(image->source);
        GatewayV2ContentPart part;
        part.type = "image";
        part.mime_type = source.media_type;
        part.data = source.data;
        out.content.push_back(std::move(part));
      }
    }
  }
  if (m.tool_calls) {
    for (const auto& call : *m.tool_calls) {
      auto checked = parse_tool_call_arguments(call);
      if (!checked) {
        TLOG_WARN(kLogTarget, "[tarvo-v2] dropping invalid assistant tool_call: {}", checked.error());
        continue;
      }
      GatewayV2ContentPart part;
      part.type = "tool_call";
      part.id = std::move(checked->id);
      part.name = std::move(checked->name);
      part.arguments = std::move(checked->arguments);
      out.content.push_back(std::move(part));
    }
  }
  // Guarantees at least one part, for example when the text is empty and the only tool call was
  // dropped.
  if (out.content.empty()) out.content.push_back(text_part(""));
  out.tool_call_id = trimmed(m.tool_call_id);
  out.tool_name = trimmed(m.name);
  out.is_error = m.is_error;
  return out;
}

// The pair is fixed at compile time, such as "linux-x86_64", and names the build target; a system
// that is neither Windows nor Apple's is reported as linux.
std::string build_platform_word() {
#if defined(_WIN32)
  const char* os = "windows";
#elif defined(__APPLE__)
  const char* os = "macos";
#else
  const char* os = "linux";
#endif
#if defined(__x86_64__) || defined(_M_X64)
  const char* arch = "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  const char* arch = "aarch64";
#else
  const char* arch = "unknown";
#endif
  return std::string(os) + "-" + arch;
}

}  // namespace

GatewayV2ClientInfo gateway_v2_client_info() {
  GatewayV2ClientInfo info;
  info.version = TARVO_VERSION;
  info.platform = build_platform_word();
  return info;
}

// Takes the request by value so that its strings can be moved into the body; the messages are only
// read, since they are walked several times.
GatewayV2Request build_v2_request(ModelRequest request, const std::string& gateway_model, bool include_tools,
                                  bool stream) {
  const bool reasoner = gateway_model == "reasoner";

  bool replay = false;
  bool images = request.pending_multimodal_turn && !request.pending_multimodal_turn->image_blocks.empty();
  for (const auto& m : request.messages) {
    replay = replay || (m.thinking_blocks && !m.thinking_blocks->empty());
    images = images || (m.multimodal_turn && !m.multimodal_turn->image_blocks.empty());
  }
  const bool tools = include_tools && !request.tools.empty();

  const std::string effort = reasoning_effort(reasoner, replay, request.thinking);
  std::vector<std::string> capabilities = {"text"};
  if (tools) capabilities.emplace_back("tool_calling");
  if (effort != "off") capabilities.emplace_back("reasoning");
  if (images) capabilities.emplace_back("image_input");
  if (replay) {
    capabilities.emplace_back("opaque_state_replay");
    if (effort == "off") capabilities.emplace_back("reasoning");
  }

  const auto language = visible_reply_language(request.messages);

  GatewayV2Request body;
  body.conversation_id = std::move(request.conversation_id);
  body.run_id = std::move(request.run_id);
  body.trace_id = std::move(request.trace_id);
  body.intent = reasoner ? "reasoning" : "chat";
  body.stream = stream;
  body.model_policy.logical_model = reasoner ? "default-reasoner" : "default-chat";
  body.model_policy.allowed_capabilities = std::move(capabilities);
  body.model_policy.reasoning = effort;
  body.model_policy.provider_affinity = "conversation";

  if (request.system_blocks) {
    for (auto& block : *request.system_blocks) {
      GatewayV2SystemBlock out;
      out.text = std::move(block.text);
      if (block.cache) out.cache = "ephemeral";
      body.context.system.push_back(std::move(out));
    }
  }

  body.context.messages.reserve(request.messages.size());
  for (const auto& m : request.messages) {
    if (m.role == "system") {
      // A system message from the history is only a fallback: it is used when no system block
      // exists, and once one has been added, later ones are ignored.
      if (body.context.system.empty() && !m.content.empty()) {
        GatewayV2SystemBlock out;
        out.text = m.content;
        body.context.system.push_back(std::move(out));
      }
      continue;
    }
    // A tool result needs both its call id and its tool name; with either missing or blank the
    // whole message is dropped.
    if (m.role == "tool" && !(present_and_not_blank(m.tool_call_id) && present_and_not_blank(m.name))) {
      TLOG_WARN(kLogTarget, "[tarvo-v2] dropping invalid tool_result message: tool_call_id={} name={}",
                debug_optional(m.tool_call_id), debug_optional(m.name));
      continue;
    }
    body.context.messages.push_back(convert_message(m));
  }

  // Has to follow the message loop: added earlier, the reminder would make the system list
  // non-empty and suppress the fallback to a system message from the history.
  if (language) {
    GatewayV2SystemBlock reminder;
    reminder.text = *language == ReplyLanguage::Chinese ? kChineseReminder : kEnglishReminder;
    body.context.system.push_back(std::move(reminder));
  }

  if (tools) {
    body.tools.reserve(request.tools.size());
    for (auto& t : request.tools)
      body.tools.push_back({std::move(t.name), std::move(t.description), std::move(t.parameters)});
  }

  body.options.max_output_tokens = request.max_tokens;
  body.options.temperature = request.temperature;
  body.client = gateway_v2_client_info();
  return body;
}

std::string v2_request_body_text(const GatewayV2Request& body) { return tarvo::to_json_text(body); }

void add_v2_authorization(net::HttpRequest& request, const std::string& api_key) {
  request.headers.set("Authorization", "Bearer " + api_key);
}

void write_v2_request_body(net::HttpRequest& request, const GatewayV2Request& body) {
  // Read before the header is removed, since the type travels with the body from here on; without
  // a header it is application/json.
  std::string content_type = request.headers.get("Content-Type").value_or("application/json");
  request.headers.remove("Content-Type");
  request.body = net::BytesBody{v2_request_body_text(body), std::move(content_type)};
}

}  // namespace tarvo::llm::providers
