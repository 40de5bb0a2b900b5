#include "runtime/chat/preprocess.h"

#include <iterator>
#include <limits>

#include <fmt/format.h>

#include "common/async/task.h"
#include "common/json.h"
#include "common/json_append.h"
#include "common/siphash.h"
#include "logging/logging.h"
#include "runtime/chat/compaction.h"
#include "runtime/chat/compaction_messages.h"
#include "runtime/chat/preprocess_stages.h"

namespace tarvo::runtime::chat {

using nlohmann::json;

namespace {

constexpr const char* kLogTarget = "app_lib::runtime::chat::preprocess";

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t sum(const std::vector<std::size_t>& sizes, std::size_t from, std::size_t to) {
  std::uint64_t total = 0;
  for (std::size_t i = from; i < to; ++i) total += sizes[i];
  return total;
}

// "id", or "msgId" when the message has no "id", as a text.
const std::string* message_id_text(const json& m) {
  if (!m.is_object()) return nullptr;
  auto it = m.find("id");
  if (it == m.end()) it = m.find("msgId");
  if (it == m.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// Where the loaded boundary's view of the active list starts, or none when nothing is cut.
std::optional<std::size_t> boundary_view_start(const Messages& active,
                                               const storage::file_store::CompactBoundaryRecord& boundary) {
  std::optional<std::string> searched;
  const auto& segment = boundary.preserved_segment;
  if (segment && !segment->first_preserved_message_id.empty()) searched = segment->first_preserved_message_id;
  else if (boundary.tail_message_id && !boundary.tail_message_id->empty()) searched = boundary.tail_message_id;
  if (!searched) return std::nullopt;
  for (std::size_t p = 0; p < active.size(); ++p) {
    const auto* id = message_id_text(active[p]);
    if (id == nullptr || *id != *searched) continue;
    if (segment) return summary_cut_index(active, active.size(), p);
    return boundary.replay_after_tail ? std::min(p + 1, active.size()) : p;
  }
  return std::nullopt;
}

void record_last_outcome(PreprocessState& state, const PreprocessOutcome& outcome, std::uint64_t fingerprint,
                         PreprocessTrigger trigger) {
  LastPreprocessOutcome last;
  for (auto stage : outcome.stages) last.stage_ids.push_back(static_cast<char>(stage));
  last.fingerprint = fingerprint;
  last.retry = outcome.retry;
  last.trigger = trigger;
  state.last_outcome = std::move(last);
}

}  // namespace

async::Task<PreprocessResult> preprocess_turn_history(PreprocessRequest request) {
  const PreprocessSettings& settings = *request.settings;
  PreprocessState& state = *request.preprocess_state;
  const AutoCompactState& counters = *request.auto_compact_state;
  const std::string& conv = request.conversation_id;
  Messages current = std::move(request.messages);

  // Input measures: every message is serialised once, for its size and for the fingerprint, into one
  // reused buffer; the compaction markers are looked for in the same walk, while the message is in cache.
  PipelineFigures f;
  std::vector<std::size_t> sizes;
  sizes.reserve(current.size());
  bool marker = false;
  {
    auto hasher = siphasher13(0, 0);
    static constexpr char kSeparator = static_cast<char>(0xFF);
    std::string text;
    for (const auto& m : current) {
      text.clear();
      append_json_text(m, text);
      sizes.push_back(text.size());
      hasher.update(text);
      hasher.update(std::string_view(&kSeparator, 1));
      if (!marker) marker = is_compaction_marker_message(m);
    }
    f.fingerprint = hasher.finish();
  }
  f.input_messages = current.size();
  f.input_chars = sum(sizes, 0, sizes.size());
  f.input_has_compact_artifacts = marker;

  // Nothing to do on a history that already ends at its compaction tail, or on a prompt-too-long
  // retry of a history that was compacted for that reason already.
  const bool at_tail = f.input_has_compact_artifacts && history_ends_at_compaction_tail(current);
  const bool repeated_ptl = !at_tail && request.trigger == PreprocessTrigger::PromptTooLongRecovery &&
                            state.prompt_too_long_fingerprint == f.fingerprint;
  if (at_tail || repeated_ptl) {
    const auto line = fmt::format(
        "[auto-compact][skip] conv={} trigger={} reason={} input_messages={} input_chars={} threshold_chars={} "
        "context_window={} failures={}/{}",
        conv, trigger_name(request.trigger),
        at_tail ? "existing_artifacts_at_preserved_tail" : "repeated_prompt_too_long_signature", f.input_messages,
        f.input_chars, settings.threshold_chars, settings.context_window, counters.failures, settings.max_failures);
    if (at_tail) TLOG_INFO(kLogTarget, "{}", line);
    else TLOG_WARN(kLogTarget, "{}", line);
    PreprocessOutcome outcome;
    outcome.messages = std::move(current);
    record_last_outcome(state, outcome, f.fingerprint, request.trigger);
    co_return outcome;
  }

  // The active list: from the last compaction boundary on.
  std::size_t from = 0;
  if (f.input_has_compact_artifacts)
    if (auto b = find_last_compact_boundary(current)) from = *b;
  // The loaded boundary's view, only when the history itself carries no compaction marker.
  std::size_t view_from = from;
  if (!f.input_has_compact_artifacts && settings.loaded_boundary) {
    Messages& active = current;  // from == 0 here
    if (auto start = boundary_view_start(active, *settings.loaded_boundary)) view_from = *start;
  }
  f.active_messages = current.size() - from;
  f.active_chars = sum(sizes, from, sizes.size());
  f.boundary_view_messages = current.size() - view_from;
  f.boundary_view_chars = sum(sizes, view_from, sizes.size());
  if (view_from > 0) current.erase(current.begin(), current.begin() + static_cast<std::ptrdiff_t>(view_from));
  std::uint64_t chars = f.boundary_view_chars;

  // Pictures become "[image]".
  {
    std::optional<Messages> out;
    f.images_stripped = detail::replace_images_into(current, out);
    if (out) {
      current = std::move(*out);
      chars = json_chars(current);
    }
  }
  f.after_strip_chars = chars;

  // Known decisions, then the evidence: the list as it is now, which the summariser and the decision
  // work from. The stages below change copies, so the evidence is the list they replace first; while none
  // has changed anything it is the current list itself.
  if (apply_tool_result_decisions(state, current)) chars = json_chars(current);
  std::optional<Messages> evidence;
  f.evidence_messages = current.size();
  f.evidence_chars = chars;
  PreprocessOutcome outcome;
  // One stage: it writes a changed copy into `out` and answers what it did, zero for nothing; a copy it
  // wrote becomes the current list.
  auto run_stage = [&](PreprocessStage stage, auto&& apply) {
    std::optional<Messages> out;
    const std::uint64_t done = apply(out);
    if (done != 0) {
      if (!evidence) evidence = std::move(current);
      current = std::move(*out);
      chars = json_chars(current);
      outcome.stages.push_back(stage);
    }
    return done;
  };

  // The tool names by call id: the stages below change only tool results, so the map holds for all three.
  const auto names = tool_call_names_by_id(current);
  // Oversized rounds of tool results trimmed to the budget, sparing results already decided Full.
  const auto frozen_full = kept_tool_result_ids(state);
  f.budget_tokens_freed_estimate =
      run_stage(PreprocessStage::ToolResultBudget, [&](std::optional<Messages>& out) {
        return detail::trim_to_budget_into(current, out, settings.tool_result_budget, frozen_full, names);
      });
  f.budget_executed = f.budget_tokens_freed_estimate != 0;
  f.after_budget_chars = chars;

  // Decisions for every result seen for the first time.
  const std::size_t decisions_before = state.projection_decisions.size();
  outcome.projection_replacements = record_tool_result_decisions(state, evidence ? *evidence : current, current);
  const std::size_t new_decisions =
      state.projection_decisions.size() > decisions_before ? state.projection_decisions.size() - decisions_before : 0;
  const auto decided = decided_tool_result_ids(state);

  // Microcompact: older tool results cut to a head.
  f.microcompact_tokens_freed_estimate =
      run_stage(PreprocessStage::Microcompact, [&](std::optional<Messages>& out) {
        return detail::microcompact_into(current, out, settings.microcompact, decided, chars, names);
      });
  f.microcompact_executed = f.microcompact_tokens_freed_estimate != 0;
  f.after_microcompact_chars = chars;

  // Collapse: long or repeated tool results folded.
  f.collapsed_count = run_stage(PreprocessStage::Collapse, [&](std::optional<Messages>& out) {
    return detail::collapse_into(current, out, settings.collapse, decided, names);
  });
  f.collapse_executed = f.collapsed_count != 0;
  f.after_collapse_chars = chars;

  // A log line when this call made new decisions.
  if (new_decisions > 0) {
    std::size_t full_now = 0;
    for (const auto& [id, decision] : state.projection_decisions)
      full_now += std::holds_alternative<ProjectionFull>(decision) ? 1 : 0;
    TLOG_INFO(kLogTarget,
              "[tool-result-projection][decided] conv={} new_decisions={} replacements={} new_full={} "
              "frozen_full={} known_decisions={}",
              conv, new_decisions, outcome.projection_replacements.size(),
              full_now > frozen_full.size() ? full_now - frozen_full.size() : 0, full_now,
              state.projection_decisions.size());
  }

  // The figures after the stages (four characters count as a token).
  f.collapse_tokens_freed_estimate =
      f.after_microcompact_chars > f.after_collapse_chars ? (f.after_microcompact_chars - f.after_collapse_chars) / 4
                                                          : 0;
  f.freed_tokens_estimate =
      saturating_add(saturating_add(f.budget_tokens_freed_estimate, f.microcompact_tokens_freed_estimate),
                     f.collapse_tokens_freed_estimate);
  f.post_pipeline_messages = current.size();
  f.post_pipeline_chars = f.after_collapse_chars;
  f.post_pipeline_tokens = f.after_collapse_chars / 4;

  // Auto-compaction, with a compacted history as the outcome when it compacted.
  outcome.messages = std::move(current);
  const std::uint64_t fingerprint = f.fingerprint;
  const PreprocessTrigger trigger = request.trigger;
  auto state_handle = request.preprocess_state;
  CompactionWork work{std::move(request), std::move(evidence), f, std::move(outcome)};
  auto result = co_await run_auto_compaction(std::move(work));
  if (result) record_last_outcome(*state_handle, *result, fingerprint, trigger);
  co_return result;
}

async::Task<PreprocessResult> auto_compact_preprocess(PreprocessRequest request) {
  co_return co_await preprocess_turn_history(std::move(request));
}

}  // namespace tarvo::runtime::chat
