/*
 * Builds the texts, JSON records and estimates that surround a turn's model steps. Prompt sections
 * are joined and measured, memory, environment and skill texts become the dynamic context, and
 * attachments either become inline images or are handed back to be mentioned in the text. The
 * assembled list then goes into a TurnMessageState, whose messages get their ids later, once the
 * caller has stored them. Nothing is remembered between calls: state that lasts is passed in by
 * reference. The image collection is the one step that reads files, so it belongs on a blocking
 * worker.
 */
#include "runtime/chat/chat_turn_context.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "common/base64.h"
#include "common/unicode.h"
#include "runtime/chat/preprocess_records.h"
#include "runtime/chat/prompt/reminders.h"
#include "storage/text_io.h"

namespace tarvo::runtime::chat {
namespace {

using nlohmann::json;

bool blank(std::string_view text) { return unicode::trim(text).empty(); }

std::string trimmed(std::string_view text) { return std::string(unicode::trim(text)); }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Compact text with invalid UTF-8 replaced. The default handler would throw on such bytes, and one
// bad tool result in the history would then end the turn while it is only being measured.
std::string json_text(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The length of json_text of the array of `items`, without building that array: the compact text is the
// items' texts between brackets, one comma apart. The history and the tool definitions are large, and a
// deep copy of both on every step only to measure them showed in the time to the model request.
std::size_t json_array_text_size(const std::vector<json>& items) {
  // Two brackets plus one comma fewer than there are items: three items of 10 bytes give 2 + 2 +
  // 30 = 34. The empty case is split off because 0 - 1 would wrap around in an unsigned type; it
  // gives 2, the length of "[]".
  std::size_t size = 2 + (items.empty() ? 0 : items.size() - 1);
  for (const auto& item : items) size += json_text(item).size();
  return size;
}

}  // namespace

PromptSection legacy_prompt_section(std::string text) {
  return PromptSection{"legacy_system_prompt", std::move(text), std::nullopt, CachePolicy::SessionDynamic};
}

std::string join_prompt_sections(const std::vector<PromptSection>& sections) {
  std::string out;
  for (const auto& section : sections) {
    // Skipping empty contents keeps the separators single. A section made of blanks is not empty
    // and still goes in.
    if (section.content.empty()) continue;
    if (!out.empty()) out += "\n\n";
    out += section.content;
  }
  return out;
}

std::string_view cache_policy_text(CachePolicy policy) {
  switch (policy) {
    case CachePolicy::StaticPrefix:
      return "static_prefix";
    case CachePolicy::SessionDynamic:
      return "session_dynamic";
    case CachePolicy::Volatile:
      return "volatile";
  }
  // Reached for a value outside the enumerators. The switch has no default label, so compilers can
  // still warn when a policy is added without its text.
  return "session_dynamic";
}

json build_prompt_context_report(const std::vector<PromptSection>& sections) {
  json list = json::array();
  std::uint64_t total = 0;
  for (const auto& section : sections) {
    // Counts the contents alone, without the separators that join_prompt_sections adds: sections
    // of 100 and 50 characters report 150, while the joined prompt has 152.
    const std::uint64_t chars = unicode::scalar_count(section.content);
    total += chars;
    list.push_back(json{{"section_id", section.section_id},
                        {"chars", chars},
                        {"cache_policy", cache_policy_text(section.cache_policy)},
                        {"cache_break_reason",
                         section.cache_break_reason ? json(*section.cache_break_reason) : json(nullptr)}});
  }
  return json{{"total_chars", total}, {"sections", std::move(list)}};
}

std::optional<json> render_agents_md_message(const std::vector<AgentsMdEntry>& entries) {
  if (entries.empty()) return std::nullopt;
  std::string joined;
  for (const auto& entry : entries) {
    if (!joined.empty()) joined += "\n\n";
    // The path line makes `joined` non-empty even for an entry without content, so the next entry
    // still gets its separator.
    joined += entry.path + ":\n" + entry.content;
  }
  std::string text = fmt::format(
      "<system-reminder>\nProject instructions are shown below. These instructions OVERRIDE any default "
      "behavior "
      "— you MUST follow them exactly as written.\n# agentsMd\n{}\n</system-reminder>\n",
      joined);
  return json{{"content", std::move(text)}, {"isMeta", true}, {"role", "user"}};
}

std::string render_project_memory_section(const ProjectMemory& memory) {
  // Entries win over the plain text, which counts only when there are none. With neither, the
  // result is empty and build_dynamic_context leaves the heading out.
  if (memory.entries.empty()) return trimmed(memory.text);
  std::string joined;
  for (const auto& entry : memory.entries) {
    if (!joined.empty()) joined += "\n\n";
    joined += fmt::format("### {}\n- 类型: {}\n- 文件: {}\n- 说明: {}\n\n{}", entry.name, entry.type,
                          entry.file, entry.description, trimmed(entry.content));
  }
  return "[相关记忆]\n" + joined;
}

std::string merge_extra_instructions(const std::optional<std::string>& extra,
                                     const std::string& skills_text) {
  // The blank test only decides whether the extra text is used; when it is, it goes in untrimmed.
  if (!extra || blank(*extra)) return skills_text;
  if (skills_text.empty()) return *extra;
  return *extra + "\n\n" + skills_text;
}

std::string combine_skill_instructions(const std::string& selected_section, const std::string& skills_text) {
  if (!selected_section.empty() && !skills_text.empty()) return selected_section + "\n" + skills_text;
  return selected_section.empty() ? skills_text : selected_section;
}

std::string build_dynamic_context(const std::string& core_memory, const std::string& project_memory_section,
                                  const std::string& env_info, const std::string& skill_instructions) {
  std::string out(kDynamicContextHeader);
  if (!core_memory.empty()) out += "\n[核心记忆]\n" + core_memory + "\n";
  if (!project_memory_section.empty()) out += "\n[项目记忆]\n" + project_memory_section + "\n";
  // Appended as it comes, with no heading or separator added here, so line breaks around it have
  // to be part of the text itself. The skill instructions go last, inside their own reminder tags.
  out += env_info;
  if (!skill_instructions.empty())
    out += "\n\n<system-reminder>\n" + skill_instructions + "\n</system-reminder>";
  return out;
}

std::optional<TurnContextBlock> render_project_context_block(
    const std::optional<std::string>& agents_md_text) {
  if (!agents_md_text || blank(*agents_md_text)) return std::nullopt;
  // Trimming makes texts that differ only in outer whitespace give equal blocks, which
  // push_context_block can then recognise as repeats.
  return TurnContextBlock{"<project_context>\n" + trimmed(*agents_md_text) + "\n</project_context>", 0};
}

bool push_context_block(std::vector<TurnContextBlock>& blocks, TurnContextBlock block) {
  // The blocks live as long as the turn, while the caller offers the same ones again on later
  // iterations; without this test they would pile up in the requests.
  if (std::find(blocks.begin(), blocks.end(), block) != blocks.end()) return false;
  blocks.push_back(std::move(block));
  return true;
}

// tm_wday counts from Sunday as 0, so the shift by six moves Monday (1) to 0 and Sunday (0) to 6.
unsigned weekday_index(const std::tm& local) { return static_cast<unsigned>((local.tm_wday + 6) % 7); }

std::string format_local_time(const std::tm& local, const char* pattern) {
  std::array<char, 128> buffer{};
  // strftime returns 0 when the result does not fit and leaves the buffer's contents unspecified.
  // Taking n as the length then gives an empty string instead of stray bytes.
  const std::size_t n = std::strftime(buffer.data(), buffer.size(), pattern, &local);
  return std::string(buffer.data(), n);
}

json render_turn_time_reminder(const std::tm& local) {
  // Indexed by weekday_index, Monday first. A table of its own keeps the weekday independent of
  // the process locale, which strftime's day names would follow.
  static constexpr std::array<std::string_view, 7> kWeekdays = {"星期一", "星期二", "星期三", "星期四",
                                                                "星期五", "星期六", "星期日"};
  const std::string date = format_local_time(local, "%Y年%m月%d日");
  const std::string with_weekday = fmt::format("{} {}", date, kWeekdays[weekday_index(local)]);
  return prompt::render_turn_reminders(with_weekday, format_local_time(local, "%H:%M:%S"),
                               format_local_time(local, "%Y-%m-%d"));
}

int image_model_family(std::string_view model_name) {
  const std::string name = unicode::to_lower(unicode::trim(model_name));
  if (name.empty()) return 2;
  // Exact names come first because "claude-ops" holds neither "sonnet" nor "opus" and would miss
  // the rule below. After trimming and lowering, " Claude-Opus-X " gives 0 by that rule,
  // "qwen-max" gives 1 by its prefix, and a Claude name with neither word gives 2.
  if (name == "glm5.1" || name == "claude-ops" || name == "claude-sonnet-4-5") return 0;
  if (name.find("claude") != std::string::npos &&
      (name.find("sonnet") != std::string::npos || name.find("opus") != std::string::npos))
    return 0;
  if (name.size() >= 8 && name.rfind("deepseek", 0) == 0) return 1;
  if (name.size() >= 4 && name.rfind("qwen", 0) == 0) return 1;
  return 2;
}

std::optional<std::string> attachment_image_media_type(const ChatAttachmentRef& attachment) {
  // A declared type that is not one of the supported image types does not settle the matter: the
  // file extension is tried next. So "application/octet-stream" with "shot.PNG" still gives
  // image/png.
  if (attachment.mime_type) {
    const std::string mime = unicode::to_lower(unicode::trim(*attachment.mime_type));
    if (mime == "image/png" || mime == "image/gif" || mime == "image/jpeg" || mime == "image/webp")
      return mime;
    if (mime == "image/jpg") return std::string("image/jpeg");
  }
  const std::string& path = attachment.file_path;
  const std::size_t dot = path.find_last_of('.');
  const std::size_t slash = path.find_last_of("/\\");
  // The dot has to lie in the last path component. In "/a.b/photo" the dot at 2 comes before the
  // slash at 4, so the file has no extension. Both kinds of slash count as separators.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return std::nullopt;
  const std::string ext = ascii_lower(std::string_view(path).substr(dot + 1));
  if (ext == "png") return std::string("image/png");
  if (ext == "jpg" || ext == "jpeg") return std::string("image/jpeg");
  if (ext == "gif") return std::string("image/gif");
  if (ext == "webp") return std::string("image/webp");
  return std::nullopt;
}

TurnImages collect_turn_images(const std::vector<ChatAttachmentRef>& attachments) {
  TurnImages out;
  for (const auto& attachment : attachments) {
    const auto media_type = attachment_image_media_type(attachment);
    // One sign is enough to make it an image. An image whose format is not supported is recorded
    // as skipped, while other files enter neither set.
    const bool is_image =
        ascii_lower(attachment.file_type) == "image" ||
        (attachment.mime_type && unicode::to_lower(*attachment.mime_type).rfind("image/", 0) == 0) ||
        media_type.has_value();
    if (!is_image) continue;
    // The cap counts the images taken so far, so a skipped one does not use up a place.
    if (out.images.size() >= kMaxTurnImages || !media_type) {
      out.skipped.insert(attachment.file_name);
      continue;
    }
    const auto bytes = storage::read_file_if_readable(attachment.file_path);
    // The limits apply to raw bytes, before base64 adds about a third. Going on after a miss lets
    // a smaller file still fit: of 3, 2, 2 and 1 MiB, the first two make 5, the third would make 7
    // and is skipped, and the fourth fills the total to exactly 6, which is allowed.
    if (!bytes || bytes->empty() || bytes->size() > kMaxTurnImageBytes ||
        out.total_bytes + bytes->size() > kMaxTurnImagesTotalBytes) {
      out.skipped.insert(attachment.file_name);
      continue;
    }
    out.total_bytes += bytes->size();
    out.included.insert(attachment.file_name);
    out.images.push_back(TurnImage{*media_type, base64_encode(*bytes)});
  }
  return out;
}

// Matches by file name, the key collect_turn_images puts into `included`. What is left, skipped
// images among it, is meant to be mentioned in the message text.
std::vector<ChatAttachmentRef> non_inlined_attachments(const std::vector<ChatAttachmentRef>& attachments,
                                                       const std::set<std::string>& included) {
  std::vector<ChatAttachmentRef> out;
  for (const auto& attachment : attachments)
    if (!included.contains(attachment.file_name)) out.push_back(attachment);
  return out;
}

std::string queued_message_text(const QueuedTurnMessage& message) {
  if (message.sender_nickname && !message.sender_nickname->empty())
    return fmt::format("[{}]: {}", *message.sender_nickname, message.text);
  return message.text;
}

std::vector<ChatAttachmentRef> queued_message_attachments(const QueuedTurnMessage& message) {
  std::vector<ChatAttachmentRef> out;
  for (const auto& pending : message.attachments) {
    ChatAttachmentRef ref;
    ref.id = pending.id;
    ref.file_path = pending.file_path;
    // The name falls back to the last path component: "C:\tmp\a.txt" gives "a.txt", and a path
    // without a slash is used whole.
    const std::size_t slash = pending.file_path.find_last_of("/\\");
    if (pending.file_name && !pending.file_name->empty()) ref.file_name = *pending.file_name;
    else ref.file_name = slash == std::string::npos ? pending.file_path : pending.file_path.substr(slash + 1);
    ref.kind = "file";
    ref.file_type = "file";
    ref.mime_type = pending.mime.value_or("application/octet-stream");
    ref.compression_state = pending.compression_state;
    ref.file_size = pending.size_bytes.value_or(0);
    out.push_back(std::move(ref));
  }
  return out;
}

json build_user_message_record(const std::string& text, const std::vector<ChatAttachmentRef>& attachments,
                               std::optional<events::ReasoningMode> reasoning_mode) {
  json record = json::object();
  record["text"] = text;
  // Without a mode the key is left out; a mode other than Deep is written as "auto".
  if (reasoning_mode) record["reasoningMode"] = *reasoning_mode == events::ReasoningMode::Deep ? "deep" : "auto";
  if (!attachments.empty()) {
    json files = json::array();
    for (const auto& a : attachments) {
      json file = json::object();
      file["id"] = a.id;
      file["fileName"] = a.file_name;
      file["filePath"] = a.file_path;
      file["kind"] = a.kind;
      file["fileSize"] = a.file_size;
      file["fileType"] = a.file_type;
      // A missing type is written as null, whereas a missing compression state leaves its key out
      // altogether.
      file["mimeType"] = a.mime_type ? json(*a.mime_type) : json(nullptr);
      file["status"] = "uploaded";
      if (a.compression_state) file["compressionState"] = *a.compression_state;
      files.push_back(std::move(file));
    }
    record["files"] = std::move(files);
  }
  return record;
}

// Matches substrings in this order, so a name holding both "claude" and "gpt" gets 200000. The
// turn uses it when its model settings carry no window.
std::uint64_t context_window_for_model(std::string_view model_name) {
  if (model_name.empty()) return 200000;
  const std::string name = unicode::to_lower(model_name);
  if (name.find("claude") != std::string::npos) return 200000;
  if (name.find("deepseek") != std::string::npos) return 128000;
  if (name.find("gpt") != std::string::npos) return 128000;
  return 200000;
}

TurnMessageState new_turn_message_state(std::vector<json> messages) {
  TurnMessageState state;
  for (const auto& message : messages) {
    if (!message.is_object() || message.value("role", json()) != "tool") continue;
    std::optional<std::string> id;
    if (message.contains("tool_call_id") && message["tool_call_id"].is_string())
      id = message["tool_call_id"].get<std::string>();
    else if (message.contains("toolCallId") && message["toolCallId"].is_string())
      id = message["toolCallId"].get<std::string>();
    // The first result for a call id decides; a later one with the same id does not change the
    // entry.
    if (!id || state.shortened_results.contains(*id)) continue;
    std::optional<std::string> shortened;
    // A result that already carries a trim notice or the artifact marker is recorded with that
    // exact text, another one with no value. The later projection is given these decisions, so it
    // knows what was shortened before.
    if (message.contains("content") && message["content"].is_string()) {
      const std::string content = message["content"].get<std::string>();
      if (tool_result_trim_notice(content) ||
          unicode::trim_start(content).rfind("<persisted-tool-result ", 0) == 0)
        shortened = content;
    }
    state.shortened_results.emplace(*id, std::move(shortened));
  }
  // Walks from the end, so the newest message with a non-empty string id wins. Messages just added
  // by the turn carry none yet and are passed over.
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->is_object() && it->contains("id") && (*it)["id"].is_string() &&
        !(*it)["id"].get<std::string>().empty()) {
      state.last_persisted_message_id = (*it)["id"].get<std::string>();
      break;
    }
  }
  // Set even when no id was found, which marks the starting value as not yet reported.
  state.last_persisted_changed = true;
  // Moved last, because both loops above still read the list.
  state.messages = std::move(messages);
  return state;
}

bool attach_user_message_id(std::vector<json>& messages, const std::string& content,
                            const std::string& message_id, const std::string& conversation_id) {
  // From the newest back: an older message with the same words must not get the id of the one just
  // stored. Summaries written by compaction have the user role too, but are not the user's words,
  // and a message that has an id keeps it.
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    json& m = *it;
    if (!m.is_object() || m.value("role", json()) != "user") continue;
    if (m.contains("isCompactSummary") && m["isCompactSummary"] == true) continue;
    if (m.contains("id") && m["id"].is_string()) continue;
    if (!m.contains("content") || m["content"] != content) continue;
    m["id"] = message_id;
    m["conversationId"] = conversation_id;
    return true;
  }
  return false;
}

void set_last_persisted_message_id(TurnMessageState& state, const std::string& message_id) {
  // An empty id leaves the earlier one standing instead of erasing the position reached.
  if (message_id.empty()) return;
  state.last_persisted_message_id = message_id;
  state.last_persisted_changed = true;
}

TurnTokenEstimate estimate_turn_tokens(const std::string& system_prompt, const std::string& dynamic_context,
                                       const std::vector<json>& messages,
                                       const std::vector<json>& tool_defs) {
  TurnTokenEstimate e;
  // These sizes are bytes, so a Chinese character counts three in UTF-8.
  e.system_chars = system_prompt.size();
  e.dynamic_chars = dynamic_context.size();
  e.messages_chars = json_array_text_size(messages);
  e.tools_chars = json_array_text_size(tool_defs);
  // One token per four bytes, rounded down: 4000 + 1000 + 14998 + 2 bytes make 20000, thus 5000
  // tokens. An empty list still counts 2 for its brackets.
  e.estimated_input_tokens = (e.system_chars + e.dynamic_chars + e.messages_chars + e.tools_chars) / 4;
  return e;
}

json token_estimate_payload(const TurnTokenEstimate& e) {
  return json{{"system_chars", e.system_chars},
              {"dynamic_chars", e.dynamic_chars},
              {"messages_chars", e.messages_chars},
              {"tools_chars", e.tools_chars},
              {"estimated_input_tokens", e.estimated_input_tokens}};
}

bool context_overflow_risk(std::uint64_t estimated_tokens, std::uint64_t context_window) {
  // The limit itself is not yet a risk: with a window of 200000 the warning starts at 160001.
  // Doubles avoid both integer rounding and overflow.
  return static_cast<double>(estimated_tokens) > 0.8 * static_cast<double>(context_window);
}

}  // namespace tarvo::runtime::chat
