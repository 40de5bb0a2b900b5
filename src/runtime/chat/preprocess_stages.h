#pragma once
// The cheap reductions that run over a turn's history before each model call: pictures become "[image]",
// oversized rounds of tool results are trimmed to a budget, older tool results are cut to a head
// ("[microcompacted]") and long or repeated ones are folded ("[collapsed]"). Every tool result with a call
// id gets a decision in the turn's state the first time it is seen (sent whole, or always the same
// replacement), so that later model calls of the turn show it the same way.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "runtime/chat/preprocess_records.h"

namespace tarvo::runtime::chat {

struct StageResult {
  Messages messages;
  std::uint64_t figure = 0;  // freed token estimate, or the number of collapsed messages
  bool changed = false;      // figure != 0
};

bool is_tool_message(const nlohmann::json& message);
bool is_image_data_url(const std::optional<std::string>& text);
// A content text that begins (after leading white space) with the persisted-result marker.
bool is_persisted_reference(std::string_view text);
// Whether the text holds a file reference: "fileId:" or the quoted word "fileId".
bool has_file_reference(std::string_view text);
// The bytes saved when `new_text` replaces `old_text`, measured as JSON string literals; none when the new
// text is not shorter in bytes or its literal is not shorter.
std::optional<std::size_t> shrinks_in_json(std::string_view old_text, std::string_view new_text);

std::unordered_map<std::string, std::string> tool_call_names_by_id(const Messages& messages);

struct ImageResult {
  Messages messages;
  bool replaced = false;
};
ImageResult replace_images_with_placeholders(const Messages& messages);

StageResult microcompact_tool_results(const Messages& messages, const MicrocompactSettings& settings,
                                      const IdSet& frozen_ids);
StageResult collapse_tool_results(const Messages& messages, const CollapseSettings& settings,
                                  const IdSet& frozen_ids);

// Puts each Replaced decision's text back into its tool message; true when some content changed.
bool apply_tool_result_decisions(const PreprocessState& state, Messages& messages);
IdSet kept_tool_result_ids(const PreprocessState& state);
IdSet decided_tool_result_ids(const PreprocessState& state);
StageResult trim_tool_results_to_budget(const Messages& messages, const ToolResultBudgetSettings& settings,
                                        const IdSet& full_ids);
std::vector<ToolResultReplacement> record_tool_result_decisions(PreprocessState& state,
                                                                const Messages& evidence,
                                                                const Messages& current);

namespace detail {
// The stages without a copy when nothing changes: `out` is filled (a copy of `in`, changed) only when
// the stage shortened something. `total_chars` is the list's size when the caller knows it. `names` is
// tool_call_names_by_id(in); the stages change only tool results, so one map serves every stage of a call.
using ToolNames = std::unordered_map<std::string, std::string>;
std::uint64_t microcompact_into(const Messages& in, std::optional<Messages>& out,
                                const MicrocompactSettings& settings, const IdSet& frozen_ids,
                                std::optional<std::uint64_t> total_chars, const ToolNames& names);
std::uint64_t collapse_into(const Messages& in, std::optional<Messages>& out, const CollapseSettings& settings,
                            const IdSet& frozen_ids, const ToolNames& names);
std::uint64_t trim_to_budget_into(const Messages& in, std::optional<Messages>& out,
                                  const ToolResultBudgetSettings& settings, const IdSet& full_ids,
                                  const ToolNames& names);
bool replace_images_into(const Messages& in, std::optional<Messages>& out);
}  // namespace detail

}  // namespace tarvo::runtime::chat
