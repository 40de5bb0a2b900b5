#pragma once
// What a turn assembles before and around its model steps, in pure functions: the prompt sections and
// their size report, the project-instructions message, the memory section and the dynamic context, the
// context blocks, the images and texts of the user content, the stored user message record, the turn's
// message state and the token estimate.
#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/chat/chat_turn_host.h"

namespace tarvo::runtime::chat {

inline constexpr std::size_t kMaxTurnImages = 4;
inline constexpr std::uint64_t kMaxTurnImageBytes = 3145728;
inline constexpr std::uint64_t kMaxTurnImagesTotalBytes = 6291456;
inline constexpr std::string_view kDynamicContextHeader = "[动态上下文 — 请勿回复此消息]\n";

// --- prompt sections ---

// The one section made of a plain text: "legacy_system_prompt", session_dynamic, no break reason.
PromptSection legacy_prompt_section(std::string text);
// The non-empty contents in order, joined by "\n\n".
std::string join_prompt_sections(const std::vector<PromptSection>& sections);
std::string_view cache_policy_text(CachePolicy policy);
// {"total_chars": n, "sections": [{"section_id","chars","cache_policy","cache_break_reason"}]}, chars in
// Unicode scalar values.
nlohmann::json build_prompt_context_report(const std::vector<PromptSection>& sections);

// --- context texts ---

// The project-instructions meta message, none without entries.
std::optional<nlohmann::json> render_agents_md_message(const std::vector<AgentsMdEntry>& entries);
// The memory text trimmed, or "[相关记忆]\n" + the entries.
std::string render_project_memory_section(const ProjectMemory& memory);
// The extra instructions put in front of the skills text (blank extra instructions are ignored).
std::string merge_extra_instructions(const std::optional<std::string>& extra, const std::string& skills_text);
// "{selected}\n{skills}" when both are there, else the one that is.
std::string combine_skill_instructions(const std::string& selected_section, const std::string& skills_text);
std::string build_dynamic_context(const std::string& core_memory, const std::string& project_memory_section,
                                  const std::string& env_info, const std::string& skill_instructions);
// "<project_context>\n{trimmed}\n</project_context>" of kind 0, none for a missing or blank text.
std::optional<TurnContextBlock> render_project_context_block(
    const std::optional<std::string>& agents_md_text);
// Adds the block unless one with the same text and kind is there; true when added.
bool push_context_block(std::vector<TurnContextBlock>& blocks, TurnContextBlock block);

// --- date and time ---

// 0 for Monday to 6 for Sunday.
unsigned weekday_index(const std::tm& local);
std::string format_local_time(const std::tm& local, const char* pattern);
// The date-and-time reminder message of a turn started at `local`.
nlohmann::json render_turn_time_reminder(const std::tm& local);

// --- user content ---

// 0: the model takes images; 1 and 2: it does not.
int image_model_family(std::string_view model_name);
std::optional<std::string> attachment_image_media_type(const ChatAttachmentRef& attachment);
// Reads the image attachments' files (blocking) within the limits; the rest stays in `skipped`.
TurnImages collect_turn_images(const std::vector<ChatAttachmentRef>& attachments);
std::vector<ChatAttachmentRef> non_inlined_attachments(const std::vector<ChatAttachmentRef>& attachments,
                                                       const std::set<std::string>& included);
// "[{nickname}]: {text}" with a non-empty nickname, else the text.
std::string queued_message_text(const QueuedTurnMessage& message);
// A queued message's attachments as chat attachments of kind "file".
std::vector<ChatAttachmentRef> queued_message_attachments(const QueuedTurnMessage& message);

// {"files"?, "reasoningMode"?, "text"} with keys in byte order.
nlohmann::json build_user_message_record(const std::string& text,
                                         const std::vector<ChatAttachmentRef>& attachments,
                                         std::optional<events::ReasoningMode> reasoning_mode);

// 200000 for claude and unknown names, 128000 for deepseek and gpt.
std::uint64_t context_window_for_model(std::string_view model_name);

// --- message state ---

struct TurnMessageState {
  std::vector<nlohmann::json> messages;
  // Tool results already shortened earlier, by tool call id (none: kept whole).
  std::map<std::string, std::optional<std::string>> shortened_results;
  std::optional<std::string> last_persisted_message_id;
  bool last_persisted_changed = false;
};

TurnMessageState new_turn_message_state(std::vector<nlohmann::json> messages);
// Gives the newest user message with this content and no id its id and conversation id; true when found.
bool attach_user_message_id(std::vector<nlohmann::json>& messages, const std::string& content,
                            const std::string& message_id, const std::string& conversation_id);
void set_last_persisted_message_id(TurnMessageState& state, const std::string& message_id);

// --- token estimate ---

struct TurnTokenEstimate {
  std::uint64_t system_chars = 0;
  std::uint64_t dynamic_chars = 0;
  std::uint64_t messages_chars = 0;
  std::uint64_t tools_chars = 0;
  std::uint64_t estimated_input_tokens = 0;
};
TurnTokenEstimate estimate_turn_tokens(const std::string& system_prompt, const std::string& dynamic_context,
                                       const std::vector<nlohmann::json>& messages,
                                       const std::vector<nlohmann::json>& tool_defs);
nlohmann::json token_estimate_payload(const TurnTokenEstimate& estimate);
// Whether the estimate exceeds 0.8 of the window (the overflow warning).
bool context_overflow_risk(std::uint64_t estimated_tokens, std::uint64_t context_window);

}  // namespace tarvo::runtime::chat
