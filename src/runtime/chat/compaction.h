#pragma once
// Auto-compaction, the last step of a turn's history preprocessing: decide from the measurements whether
// the history is summarised; if so, ask the summariser for a summary of the history as it was before any
// shortening, complete it, and replace the history by a boundary message and a summary message. Failed
// or empty summaries are counted per turn; at the limit the breaker stops further attempts of the turn.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "common/async/task_fwd.h"
#include "llm/agent_run_error.h"
#include "runtime/chat/preprocess_records.h"

namespace tarvo::runtime::chat {

enum class AutoCompactReason {
  Manual,
  PtlRecovery,
  AboveThreshold,
  PredictiveGrowth,
  BelowThreshold,
  CircuitBroken,
  StopHookActive,
  RecursiveSource,
  ContextCollapseSuppressed,
};
std::string_view reason_name(AutoCompactReason reason);

// What the preprocessing measured before the compaction step.
struct PipelineFigures {
  std::uint64_t input_messages = 0, input_chars = 0;
  std::uint64_t active_messages = 0, active_chars = 0;
  std::uint64_t boundary_view_messages = 0, boundary_view_chars = 0;
  bool images_stripped = false;
  std::uint64_t after_strip_chars = 0;
  std::uint64_t evidence_messages = 0, evidence_chars = 0;
  bool budget_executed = false;
  std::uint64_t budget_tokens_freed_estimate = 0, after_budget_chars = 0;
  bool microcompact_executed = false;
  std::uint64_t microcompact_tokens_freed_estimate = 0, after_microcompact_chars = 0;
  bool collapse_executed = false;
  std::uint64_t collapsed_count = 0, collapse_tokens_freed_estimate = 0, after_collapse_chars = 0;
  std::uint64_t freed_tokens_estimate = 0;
  std::uint64_t post_pipeline_messages = 0, post_pipeline_chars = 0, post_pipeline_tokens = 0;
  bool input_has_compact_artifacts = false;
  std::uint64_t fingerprint = 0;
};

struct AutoCompactDecision {
  bool should_run = false;
  AutoCompactReason reason = AutoCompactReason::BelowThreshold;
  std::optional<std::string> query_source;
  std::uint64_t estimated_tokens = 0;
  std::uint64_t freed_tokens_estimate = 0;
  std::uint64_t adjusted_tokens = 0;
  std::uint64_t threshold_tokens = 1;
  std::uint64_t threshold_chars = 0;
  std::uint64_t context_window_tokens = 200000;
  std::uint64_t buffer_tokens = 13000;
  std::uint64_t max_turn_growth_tokens = 0;
  std::uint64_t predictive_threshold_tokens = 0;
  std::uint32_t turns_since_previous_compact = 0;
  std::uint32_t failures = 0;
  std::uint32_t max_failures = 0;
  bool circuit_broken = false;
  bool recursive_source_blocked = false;
  bool context_collapse_suppressed = false;
  bool previous_compacted = false;
  bool ptl_stop_hook_blocked = false;
  PreprocessTrigger trigger = PreprocessTrigger::Normal;
};

AutoCompactDecision decide_auto_compact(const PreprocessSettings& settings, const AutoCompactState& state,
                                        PreprocessTrigger trigger, bool stop_hook_active,
                                        std::uint64_t evidence_chars, std::uint64_t freed_tokens_estimate);

// The fields of the "[auto-compact][decision-v2]" line after "conv=<id>".
std::string decision_log_fields(const AutoCompactDecision& decision, const PipelineFigures& figures,
                                bool stop_hook_active, bool loaded_boundary,
                                const std::vector<PreprocessStage>& stages);

// Everything the compaction step works on: the request (states and summariser context), the evidence copy,
// the post-pipeline list and the outcome built so far.
struct CompactionWork {
  PreprocessRequest request;  // its messages are not used here
  std::optional<Messages> evidence;  // none: the same as the post-pipeline list
  PipelineFigures figures;
  PreprocessOutcome outcome;  // messages = the post-pipeline list
};

// The last stage of the preprocessing: the outcome, with a compacted history when it compacted; fails only
// on the manual road.
async::Task<tl::expected<PreprocessOutcome, llm::AgentRunError>> run_auto_compaction(CompactionWork work);

// `text` cut to at most `max_bytes` on a character boundary.
std::string cut_to_bytes(std::string text, std::size_t max_bytes);

}  // namespace tarvo::runtime::chat
