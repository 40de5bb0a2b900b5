#pragma once
// What the history preprocessing of a turn takes, keeps from one model call to the next and hands back,
// and the small helpers its stages share.
//
// Messages are JSON values in the form they go to the model. Sizes ("chars") are the byte lengths of each
// message's compact JSON text; token estimates are chars / 4.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "llm/compact_summary_client.h"
#include "runtime/events/event_bus.h"
#include "storage/file_store/compact_boundary.h"

namespace tarvo::runtime::chat {

using Messages = std::vector<nlohmann::json>;
using IdSet = std::unordered_set<std::string>;

enum class PreprocessTrigger : std::uint8_t { Normal = 0, ManualCompact = 1, PromptTooLongRecovery = 2 };
enum class PreprocessStage : std::uint8_t { ToolResultBudget = 0, Microcompact = 1, Collapse = 2, AutoCompact = 3 };
enum class RetryFlag : std::uint8_t { None, RetryTurn };

std::string_view trigger_name(PreprocessTrigger trigger);
std::string_view stage_name(PreprocessStage stage);
// "[" + names joined by ", " + "]".
std::string stage_list_text(const std::vector<PreprocessStage>& stages);

struct ToolResultBudgetSettings {
  std::set<std::string> exempt_tool_names;
  std::uint64_t per_round_budget = 200000;
  std::size_t head_bytes = 160;
};

struct MicrocompactSettings {
  std::set<std::string> exempt_tool_names;
  std::uint64_t min_total_chars = 120000;
  std::size_t keep_recent = 2;
};

struct CollapseSettings {
  std::size_t long_threshold = 8000;
  std::size_t keep_recent = 2;
  std::size_t head_bytes = 200;
};

struct PreprocessSettings {
  std::optional<std::uint64_t> context_window_tokens = 200000;
  std::uint64_t threshold_chars = 668000;
  std::uint64_t turn_growth_chars = 80000;
  std::uint32_t max_failures = 3;
  std::vector<std::string> context_blocks;
  std::optional<std::string> query_source;
  std::optional<storage::file_store::CompactBoundaryRecord> loaded_boundary;
  std::optional<std::string> project_context;
  ToolResultBudgetSettings tool_result_budget;
  MicrocompactSettings microcompact;
  CollapseSettings collapse;
  std::uint64_t context_window = 200000;
  bool context_collapse_suppressed = false;
};
using PreprocessConfig = PreprocessSettings;

// The decision a tool result got in the first preprocessing run of the turn that saw it.
struct ProjectionFull {
  bool operator==(const ProjectionFull&) const = default;
};
struct ProjectionReplaced {
  std::string text;
  bool operator==(const ProjectionReplaced&) const = default;
};
using ProjectionDecision = std::variant<ProjectionFull, ProjectionReplaced>;

struct LastPreprocessOutcome {
  std::string stage_ids;  // one byte per stage id
  std::uint64_t fingerprint = 0;
  RetryFlag retry = RetryFlag::None;
  PreprocessTrigger trigger = PreprocessTrigger::Normal;
};

struct PreprocessState {
  std::optional<std::uint64_t> prompt_too_long_fingerprint;
  std::optional<LastPreprocessOutcome> last_outcome;
  // The replay anchor captured when the stored history was loaded; used only when the flag is set.
  std::optional<std::string> persisted_replay_anchor;
  bool replay_anchor_captured = false;
  std::unordered_map<std::string, ProjectionDecision> projection_decisions;
};

struct AutoCompactState {
  std::uint32_t turns_since_previous_compact = 0;
  std::uint32_t failures = 0;
  bool previous_compacted = false;
};

// One tool result whose text the model now sees in a shortened form; the driver keeps the original.
struct ToolResultReplacement {
  std::string tool_call_id;
  std::optional<std::string> message_id;
  std::string tool_name;
  std::string original_content;
  std::string replacement_content;
  bool operator==(const ToolResultReplacement&) const = default;
};
using ProjectionUpdate = ToolResultReplacement;

struct ContextBlock {
  std::string text;
  bool flag = false;
  bool operator==(const ContextBlock&) const = default;
};

// What the summary request needs besides the messages. The conversation folder confines the artifact
// files whose text is read back for the summariser.
struct SummariserContext {
  std::shared_ptr<llm::CompactSummaryClient> client;
  llm::ModelConfig model_config;
  std::string conversation_id;
  std::optional<std::string> trace_id;
  std::optional<std::string> run_id;
  std::string stage_conversation_id;
  std::string stage_run_id;
  std::optional<events::EventBus> event_bus;
  std::optional<std::string> transcript_path;
  std::optional<std::filesystem::path> conversation_folder;
  // Manual road only: the user's instructions for the summary.
  std::optional<std::string> manual_instructions;
};

struct PreprocessRequest {
  Messages messages;
  std::string conversation_id;
  std::shared_ptr<const PreprocessSettings> settings;
  std::shared_ptr<AutoCompactState> auto_compact_state;
  std::shared_ptr<PreprocessState> preprocess_state;
  SummariserContext summariser;
  PreprocessTrigger trigger = PreprocessTrigger::Normal;
  bool stop_hook_active = false;
};

struct PreprocessOutcome {
  Messages messages;
  std::vector<PreprocessStage> stages;
  std::vector<ContextBlock> context_blocks;
  std::vector<ToolResultReplacement> projection_replacements;
  std::optional<storage::file_store::CompactBoundaryRecord> boundary;
  RetryFlag retry = RetryFlag::None;
};

// Byte length of the value's compact JSON text.
std::size_t json_chars(const nlohmann::json& value);
// Sum over the list.
std::uint64_t json_chars(const Messages& messages);
// SipHash-1-3 with zero keys over each message's compact JSON text followed by one 0xFF byte.
std::uint64_t history_fingerprint(const Messages& messages);

// Whether the text is a notice left by a tool-result stage ("[budget-trimmed]", "[microcompacted]",
// "[collapsed]" with their closing lines).
bool tool_result_trim_notice(std::string_view text);
// "toolCallId", or "tool_call_id" when that key is absent: a non-empty text, else none.
std::optional<std::string> tool_call_id_of(const nlohmann::json& message);
// The same without the copy: the message's own text, or null.
const std::string* tool_call_id_text(const nlohmann::json& message);

struct ProjectionDefaults {
  std::set<std::string> exempt_tool_names;
  std::uint64_t min_total_chars = 120000;
  std::size_t keep_recent = 2;
};
// The catalog's tools marked exempt from result projection, read at each call.
ProjectionDefaults tool_result_projection_defaults();

// A value of TARVO_AUTOCOMPACT_THRESHOLD_CHARS (none: unset) as a positive decimal (optional "+",
// trimmed); none when it is no such number (or not UTF-8), which leaves the threshold as it would be.
std::optional<std::uint64_t> parse_autocompact_threshold(const std::optional<std::string>& value);
// The process's TARVO_AUTOCOMPACT_THRESHOLD_CHARS override, read now; none when it has none.
std::optional<std::uint64_t> autocompact_threshold_override();
// The process's override, else `fallback`.
std::uint64_t autocompact_threshold_chars(std::uint64_t fallback);
// The driver's default settings (threshold from the environment, defaulting to 668000).
PreprocessSettings default_preprocess_settings();
// "<project_context>\n" + the trimmed project context + "\n</project_context>", none when blank.
std::optional<ContextBlock> render_project_context(const PreprocessSettings& settings);

// The largest length <= `len` that falls on a character boundary of `text`.
std::size_t floor_char_boundary(std::string_view text, std::size_t len);

}  // namespace tarvo::runtime::chat
