/*
 * Decides whether a turn's history gets summarised and, if so, swaps it for a boundary message and
 * a summary. run_auto_compaction is the driver: it takes the decision, finds a replay anchor,
 * reads back tool-result evidence, asks the client for the summary and then rebuilds the outcome.
 * Until a usable summary exists the outcome stays untouched, so an automatic attempt that fails
 * hands back the list it was given, while a manual one returns an error. The failure counter and
 * the compaction flags live in states reached through the request, and so carry over from one call
 * to the next.
 */
#include "runtime/chat/compaction.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "common/async/task.h"
#include "common/unicode.h"
#include "logging/logging.h"
#include "common/async/run_blocking.h"
#include "runtime/chat/compaction_messages.h"
#include "runtime/chat/tool_result_artifact.h"
#include "runtime/chat/turn_stage_tracker.h"

namespace tarvo::runtime::chat {

using llm::AgentRunError;
using nlohmann::json;

namespace {

constexpr const char* kLogTarget = "app_lib::runtime::chat::compaction";
// Both character limits go to expand_tool_result_evidence together with the evidence that is read
// back.
constexpr std::size_t kSummaryArtifactChars = 80000;
constexpr std::size_t kSummaryEvidenceChars = 240000;
// Bounds the error text in log lines only; a manual caller gets the error itself, uncut.
constexpr std::size_t kErrorTextBytes = 2000;

// " name=value" pairs in the order they are added.
class Fields {
 public:
  template <class T>
  Fields& add(std::string_view name, const T& value) {
    text_ += fmt::format(" {}={}", name, value);
    return *this;
  }
  Fields& add(std::string_view name, bool value) { return add(name, std::string_view(value ? "true" : "false")); }
  // Values are written as they are, without quotes or escapes, so a value containing spaces is not
  // delimited in the line. Each pair starts with a space, which lets callers put the text directly
  // after "conv=<id>".
  Fields& add(std::string_view name, std::string_view value) {
    text_ += " ";
    text_ += name;
    text_ += "=";
    text_ += value;
    return *this;
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// Gives Some("compact") for a set value and None for a missing one, so an empty string, shown as
// Some(""), can be told from no value.
std::string option_text(const std::optional<std::string>& value) {
  return value ? "Some(\"" + *value + "\")" : std::string("None");
}

std::string_view retry_name(RetryFlag retry) { return retry == RetryFlag::RetryTurn ? "RetryTurn" : "None"; }

// Unsigned subtraction would wrap: 3 - 5 must give 0 here, not a number near 2^64 that would pass
// every threshold.
std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

std::string failures_text(std::uint32_t failures, std::uint32_t max) { return fmt::format("{}/{}", failures, max); }

// Tool results that were moved to artifact files are read back for the summariser, only from the
// conversation's own tool-results folder. Without a folder nothing is read and the markers stay.
async::Task<Messages> summary_evidence(std::optional<std::filesystem::path> folder, Messages evidence) {
  if (!folder) co_return evidence;
  // Shared with the blocking task, which may outlive this frame when the call is aborted. The task is a
  // named local: g++ 12 mishandles a capturing lambda made inside the co_await expression.
  auto input = std::make_shared<const Messages>(std::move(evidence));
  auto dir = std::make_shared<const std::filesystem::path>(std::move(*folder));
  auto read = [dir, input] {
    return expand_tool_result_evidence(*dir, *input, kSummaryArtifactChars, kSummaryEvidenceChars);
  };
  auto expanded = co_await async::run_blocking(std::move(read));
  // Failing to read artifacts does not stop the compaction: the summary is then made from the
  // evidence as it came in, markers included. It is copied out because the shared input is const.
  if (!expanded) {
    TLOG_WARN(kLogTarget, "[auto-compact] reading tool-result evidence failed: {}", expanded.error().full_text());
    co_return *input;
  }
  co_return std::move(*expanded);
}

async::Task<void> announce_compacting(std::optional<events::EventBus> bus, std::string conversation_id,
                                      std::string run_id) {
  // Without an event bus the stage is simply not announced; the compaction itself does not depend
  // on it.
  if (!bus) co_return;
  co_await emit_turn_stage_oneshot(std::move(*bus), std::move(conversation_id), std::move(run_id),
                                   events::TurnStage(events::turn_stage::Compacting{}));
}

}  // namespace

std::string_view reason_name(AutoCompactReason reason) {
  switch (reason) {
    case AutoCompactReason::Manual: return "manual";
    case AutoCompactReason::PtlRecovery: return "ptl_recovery";
    case AutoCompactReason::AboveThreshold: return "above_threshold";
    case AutoCompactReason::PredictiveGrowth: return "predictive_growth";
    case AutoCompactReason::BelowThreshold: return "below_threshold";
    case AutoCompactReason::CircuitBroken: return "circuit_broken";
    case AutoCompactReason::StopHookActive: return "stop_hook_active";
    case AutoCompactReason::RecursiveSource: return "recursive_source";
    case AutoCompactReason::ContextCollapseSuppressed: return "context_collapse_suppressed";
  }
  // Reached only for a value outside the enum. The switch has no default, so compilers that check
  // enum switches can warn when a new reason lacks a name.
  return "below_threshold";
}

// With a limit of 2000 and a two-byte character at offsets 1999 and 2000, the text is cut to 1999
// bytes, so no half character is left at the end.
std::string cut_to_bytes(std::string text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  text.resize(floor_char_boundary(text, max_bytes));
  return text;
}

// Works from its arguments alone and changes no state. Every figure is filled in before a reason
// is chosen, so the log line is complete even when an early rule decides.
AutoCompactDecision decide_auto_compact(const PreprocessSettings& settings, const AutoCompactState& state,
                                        PreprocessTrigger trigger, bool stop_hook_active,
                                        std::uint64_t evidence_chars, std::uint64_t freed_tokens_estimate) {
  AutoCompactDecision d;
  d.trigger = trigger;
  d.query_source = settings.query_source;
  // Tokens are estimated as a quarter of the characters. 400000 evidence characters give 100000
  // tokens; with 30000 estimated as freed, 70000 remain to be compared with the thresholds.
  d.estimated_tokens = evidence_chars / 4;
  d.freed_tokens_estimate = freed_tokens_estimate;
  d.adjusted_tokens = saturating_sub(d.estimated_tokens, freed_tokens_estimate);
  d.threshold_chars = settings.threshold_chars;
  // At least 1, so a threshold below four characters does not become 0, which an adjusted count of
  // 0 would already reach.
  d.threshold_tokens = std::max<std::uint64_t>(settings.threshold_chars / 4, 1);
  d.context_window_tokens = settings.context_window_tokens.value_or(200000);
  d.buffer_tokens = d.context_window_tokens < 400000 ? 13000 : d.context_window_tokens < 800000 ? 30000 : 50000;
  // Room kept for the next turn: a quarter of the growth characters, held between 1 and 20000,
  // plus 15000. 40000 characters give 25000 tokens, so a 200000-token window has its predictive
  // threshold at 175000.
  d.max_turn_growth_tokens =
      std::min<std::uint64_t>(std::max<std::uint64_t>(settings.turn_growth_chars / 4, 1), 20000) + 15000;
  d.predictive_threshold_tokens = saturating_sub(d.context_window_tokens, d.max_turn_growth_tokens);
  d.turns_since_previous_compact = state.turns_since_previous_compact;
  d.failures = state.failures;
  d.max_failures = settings.max_failures;
  // The limit is inclusive, so a max_failures of 0 keeps the breaker open from the start for
  // everything but manual compaction.
  d.circuit_broken = state.failures >= settings.max_failures;
  // These query sources are kept from starting a compaction of their own, except through the
  // manual trigger, which is tested earlier.
  d.recursive_source_blocked = settings.query_source && (*settings.query_source == "compact" ||
                                                         *settings.query_source == "session_memory" ||
                                                         *settings.query_source == "compact_summary");
  // Suppression holds for the normal trigger only; prompt-too-long recovery and manual compaction
  // are not held back by it.
  d.context_collapse_suppressed = trigger == PreprocessTrigger::Normal && settings.context_collapse_suppressed;
  d.previous_compacted = state.previous_compacted;
  const bool ptl = trigger == PreprocessTrigger::PromptTooLongRecovery;
  d.ptl_stop_hook_blocked = ptl && stop_hook_active;

  auto set = [&](bool run, AutoCompactReason reason) {
    d.should_run = run;
    d.reason = reason;
  };
  // The order is the precedence. Manual passes every block, even an open breaker. Recovery yields
  // to the breaker, the stop hook and recursive sources, but then runs whatever the size. The
  // predictive case matters only when the configured threshold lies higher: with 190000 configured
  // and 175000 predictive, 180000 tokens run as PredictiveGrowth.
  if (trigger == PreprocessTrigger::ManualCompact) set(true, AutoCompactReason::Manual);
  else if (d.circuit_broken) set(false, AutoCompactReason::CircuitBroken);
  else if (d.ptl_stop_hook_blocked) set(false, AutoCompactReason::StopHookActive);
  else if (d.recursive_source_blocked) set(false, AutoCompactReason::RecursiveSource);
  else if (ptl) set(true, AutoCompactReason::PtlRecovery);
  else if (d.context_collapse_suppressed) set(false, AutoCompactReason::ContextCollapseSuppressed);
  else if (d.adjusted_tokens >= d.threshold_tokens) set(true, AutoCompactReason::AboveThreshold);
  else if (d.adjusted_tokens > d.predictive_threshold_tokens) set(true, AutoCompactReason::PredictiveGrowth);
  else set(false, AutoCompactReason::BelowThreshold);
  return d;
}

std::string decision_log_fields(const AutoCompactDecision& d, const PipelineFigures& f, bool stop_hook_active,
                                bool loaded_boundary, const std::vector<PreprocessStage>& stages) {
  // The pairs appear in the order of this chain, measurements mixed with decision fields. Failures
  // are shown against their limit, such as 1/3.
  Fields out;
  out.add("trigger", trigger_name(d.trigger))
      .add("should_run", d.should_run)
      .add("reason", reason_name(d.reason))
      .add("query_source", std::string_view(option_text(d.query_source)))
      .add("input_messages", f.input_messages)
      .add("input_chars", f.input_chars)
      .add("active_messages", f.active_messages)
      .add("active_chars", f.active_chars)
      .add("boundary_view_messages", f.boundary_view_messages)
      .add("boundary_view_chars", f.boundary_view_chars)
      .add("images_stripped", f.images_stripped)
      .add("after_strip_chars", f.after_strip_chars)
      .add("evidence_messages", f.evidence_messages)
      .add("evidence_chars", f.evidence_chars)
      .add("estimated_tokens", d.estimated_tokens)
      .add("freed_tokens_estimate", d.freed_tokens_estimate)
      .add("adjusted_tokens", d.adjusted_tokens)
      .add("budget_executed", f.budget_executed)
      .add("budget_tokens_freed_estimate", f.budget_tokens_freed_estimate)
      .add("after_budget_chars", f.after_budget_chars)
      .add("microcompact_executed", f.microcompact_executed)
      .add("microcompact_tokens_freed_estimate", f.microcompact_tokens_freed_estimate)
      .add("after_microcompact_chars", f.after_microcompact_chars)
      .add("collapse_executed", f.collapse_executed)
      .add("collapsed_count", f.collapsed_count)
      .add("collapse_tokens_freed_estimate", f.collapse_tokens_freed_estimate)
      .add("after_collapse_chars", f.after_collapse_chars)
      .add("post_pipeline_tokens", f.post_pipeline_tokens)
      .add("threshold_tokens", d.threshold_tokens)
      .add("threshold_chars", d.threshold_chars)
      .add("context_window_tokens", d.context_window_tokens)
      .add("buffer_tokens", d.buffer_tokens)
      .add("max_turn_growth_tokens", d.max_turn_growth_tokens)
      .add("predictive_threshold_tokens", d.predictive_threshold_tokens)
      .add("circuit_broken", d.circuit_broken)
      .add("recursive_source_blocked", d.recursive_source_blocked)
      .add("context_collapse_suppressed", d.context_collapse_suppressed)
      .add("previous_compacted", d.previous_compacted)
      .add("turns_since_previous_compact", d.turns_since_previous_compact)
      .add("failures", std::string_view(failures_text(d.failures, d.max_failures)))
      .add("stop_hook_active", stop_hook_active)
      .add("ptl_stop_hook_blocked", d.ptl_stop_hook_blocked)
      .add("input_has_compact_artifacts", f.input_has_compact_artifacts)
      .add("loaded_boundary", loaded_boundary)
      .add("stages", std::string_view(stage_list_text(stages)));
  return out.text();
}

// The work is taken by value so that it lives in the coroutine frame; the references below point
// into it and must stay valid across each co_await. The settings and both states are reached
// through the request without a check, so they must be set and outlive the call.
async::Task<tl::expected<PreprocessOutcome, AgentRunError>> run_auto_compaction(CompactionWork work) {
  const PreprocessRequest& request = work.request;
  const PreprocessSettings& settings = *request.settings;
  AutoCompactState& counters = *request.auto_compact_state;
  PreprocessState& state = *request.preprocess_state;
  const PipelineFigures& f = work.figures;
  const std::string& conv = request.conversation_id;
  const PreprocessTrigger trigger = request.trigger;
  const bool manual = trigger == PreprocessTrigger::ManualCompact;
  const std::string_view trigger_text = trigger_name(trigger);
  // Log text for what a failed summary leads to; it has to match the manual and automatic returns
  // further down.
  const std::string_view action = manual ? "return_error" : "continue_without_boundary";

  const auto decision = decide_auto_compact(settings, counters, trigger, request.stop_hook_active,
                                            f.evidence_chars, f.freed_tokens_estimate);
  // Logged before the early return, so turns that do not compact leave their figures as well.
  TLOG_INFO(kLogTarget, "[auto-compact][decision-v2] conv={}{}", conv,
            decision_log_fields(decision, f, request.stop_hook_active, settings.loaded_boundary.has_value(),
                                work.outcome.stages));
  if (!decision.should_run) co_return std::move(work.outcome);

  // Looked up before the summariser is called, because the boundary record needs this id as its
  // tail and a summary without one would be wasted. A missing anchor does not count towards the
  // breaker.
  const auto anchor = compaction_replay_anchor(state, work.outcome.messages);
  if (!anchor) {
    TLOG_WARN(kLogTarget,
              "[auto-compact][skip] conv={} trigger={} reason=missing_persisted_replay_anchor input_messages={} "
              "active_messages={} summary_not_started=true",
              conv, trigger_text, f.input_messages, work.outcome.messages.size());
    if (manual) co_return tl::unexpected(AgentRunError::llm("manual compact requires a persisted replay anchor"));
    co_return std::move(work.outcome);
  }

  // The evidence copy is preferred, since the outcome's messages may already be shortened. The
  // list is copied into the call, not moved, because the outcome must still be whole if the
  // summary fails.
  Messages summary_input = co_await summary_evidence(request.summariser.conversation_folder,
                                                       work.evidence ? *work.evidence : work.outcome.messages);
  // Measured after the artifacts were read back, so these can differ from the evidence figures
  // logged beside them.
  const std::uint64_t summary_input_messages = summary_input.size();
  const std::uint64_t summary_input_chars = json_chars(summary_input);
  TLOG_INFO(kLogTarget, "[auto-compact][summary-start] conv={}{}", conv,
            Fields()
                .add("trigger", trigger_text)
                .add("reason", reason_name(decision.reason))
                .add("replay_anchor", std::string_view(*anchor))
                .add("summary_input_messages", summary_input_messages)
                .add("summary_input_chars", summary_input_chars)
                .add("evidence_messages", f.evidence_messages)
                .add("evidence_chars", f.evidence_chars)
                .add("estimated_tokens", decision.estimated_tokens)
                .add("adjusted_tokens", decision.adjusted_tokens)
                .add("freed_tokens_estimate", decision.freed_tokens_estimate)
                .add("post_pipeline_messages", f.post_pipeline_messages)
                .add("post_pipeline_chars", f.post_pipeline_chars)
                .add("post_pipeline_tokens", f.post_pipeline_tokens)
                .add("threshold_tokens", decision.threshold_tokens)
                .add("threshold_chars", decision.threshold_chars)
                .add("context_window_tokens", decision.context_window_tokens)
                .add("max_turn_growth_tokens", decision.max_turn_growth_tokens)
                .add("predictive_threshold_tokens", decision.predictive_threshold_tokens)
                .text());

  const SummariserContext& context = request.summariser;
  // Starts as a successful but empty answer. Without a client it stays so, and control reaches the
  // empty-summary branch, which counts a failure and returns an error or the unchanged outcome.
  llm::SummaryResult answer = std::string();
  // False when no client was there to ask. Nothing is then appended to the empty text, which would
  // otherwise no longer look empty to the check below.
  bool complete_answer = true;
  if (!manual) {
    // Only automatic compaction announces the stage, and it does so before the client is checked.
    co_await announce_compacting(context.event_bus, context.stage_conversation_id, context.stage_run_id);
    if (!context.client) {
      TLOG_WARN(kLogTarget,
                "[chat_turn_driver] no CompactSummaryClient configured; skipping compaction. Wire one via "
                "RuntimeChatTurnDriver::with_compact_client (typically in SessionRuntime::build_driver_for_turn) "
                "to enable compaction.");
      complete_answer = false;
    } else {
      answer = co_await context.client->summarize(context.conversation_id, summary_input, context.model_config,
                                                  context.trace_id, context.run_id);
    }
  } else if (!context.client) {
    complete_answer = false;
  } else {
    // A separate copy, because the instructions are added as a user message. In summary_input they
    // would reach append_latest_user_request below as the newest user message.
    Messages manual_input = summary_input;
    if (context.manual_instructions)
      manual_input.push_back(
          json{{"role", "user"}, {"content", "Manual compact instructions:\n" + *context.manual_instructions}});
    // A fixed "manual-compact" goes where the automatic call passes its trace id.
    answer = co_await context.client->summarize(context.conversation_id, std::move(manual_input),
                                                context.model_config, std::string("manual-compact"),
                                                context.run_id);
  }

  // Adds one failure and tells whether the breaker is now open: with a limit of 3, the third
  // failure returns true and later automatic decisions give CircuitBroken. Failed manual attempts
  // count as well.
  auto count_failure = [&] {
    counters.failures += 1;
    return counters.failures >= settings.max_failures;
  };

  // The log fields of a summary that failed, up to the error text (when there is one).
  auto failure_fields = [&](bool circuit_broken) {
    Fields out;
    out.add("trigger", trigger_text)
        .add("summary_input_messages", summary_input_messages)
        .add("summary_input_chars", summary_input_chars)
        .add("post_pipeline_chars", f.post_pipeline_chars)
        .add("threshold_chars", settings.threshold_chars)
        .add("failures", std::string_view(failures_text(counters.failures, settings.max_failures)))
        .add("circuit_broken", circuit_broken)
        .add("action", action);
    return out;
  };

  if (!answer) {
    const bool circuit_broken = count_failure();
    const std::string error_text = cut_to_bytes(answer.error().display(), kErrorTextBytes);
    TLOG_WARN(kLogTarget, "[auto-compact][summary-error] conv={}{}", conv,
              failure_fields(circuit_broken).add("error", std::string_view(error_text)).text());
    // Written in addition to the error line once the limit is reached; a manual attempt with the
    // breaker already open logs it again.
    if (circuit_broken)
      TLOG_WARN(kLogTarget,
                "[auto-compact][circuit-open] conv={} trigger={} reason=summary_error failures={} error={}", conv,
                trigger_text, failures_text(counters.failures, settings.max_failures), error_text);
    if (manual) co_return tl::unexpected(answer.error());
    co_return std::move(work.outcome);
  }

  std::string summary = std::move(*answer);
  if (complete_answer) {
    // Each step extends the text left by the one before, so the order here is the order in the
    // finished summary. The first two draw on the same evidence the client was given, without any
    // manual instructions.
    summary = append_declared_key_markers(std::move(summary), summary_input);
    summary = append_latest_user_request(std::move(summary), summary_input);
    summary = append_transcript_path_note(std::move(summary), context.transcript_path);
  }
  // Whitespace alone counts as empty. It is treated like an error from the client: counted, logged
  // and, on the manual road, returned as an error.
  if (unicode::trim(summary).empty()) {
    const bool circuit_broken = count_failure();
    TLOG_WARN(kLogTarget, "[auto-compact][summary-empty] conv={}{}", conv,
              failure_fields(circuit_broken).text());
    if (circuit_broken)
      TLOG_WARN(kLogTarget, "[auto-compact][circuit-open] conv={} trigger={} reason=summary_empty failures={}",
                conv, trigger_text, failures_text(counters.failures, settings.max_failures));
    if (manual) co_return tl::unexpected(AgentRunError::llm("manual compact summary was empty"));
    co_return std::move(work.outcome);
  }

  // The history is replaced by the boundary and the summary.
  PreprocessOutcome& outcome = work.outcome;
  // Built from the post-pipeline list, not from the evidence. The outcome's messages are still
  // needed here and are replaced only after the boundary is stamped.
  auto built = build_compaction_messages(outcome.messages, summary);
  auto record =
      new_compact_boundary_record(conv, manual, built.pre_tokens, built.post_tokens, built.messages_summarized);
  // These fields are set before the stamp, so that the boundary message is marked from the
  // finished record. The tail is the anchor found earlier, and no preserved segment is kept.
  record.summary_text = summary;
  record.tail_message_id = anchor;
  record.preserved_segment.reset();
  record.replay_after_tail = true;
  stamp_compact_boundary_message(built.messages, record);
  outcome.messages = std::move(built.messages);

  // The project context comes first, then the configured blocks in their order, trimmed, with
  // blank ones left out.
  if (auto project = render_project_context(settings)) outcome.context_blocks.push_back(std::move(*project));
  for (const auto& block : settings.context_blocks) {
    const std::string_view trimmed = unicode::trim(block);
    if (!trimmed.empty()) outcome.context_blocks.push_back({std::string(trimmed), false});
  }
  // Reached only with a usable summary. Setting failures to 0 also closes an open breaker, so a
  // successful manual compaction lets automatic ones run again.
  counters.previous_compacted = true;
  counters.turns_since_previous_compact = 0;
  counters.failures = 0;
  outcome.stages.push_back(PreprocessStage::AutoCompact);
  // Only recovery asks for the turn to be run again. The fingerprint goes into the preprocess
  // state, which outlasts this call.
  if (trigger == PreprocessTrigger::PromptTooLongRecovery) {
    outcome.retry = RetryFlag::RetryTurn;
    state.prompt_too_long_fingerprint = f.fingerprint;
  }
  TLOG_INFO(kLogTarget, "[auto-compact][summary-ok] conv={}{}", conv,
            Fields()
                .add("trigger", trigger_text)
                .add("boundary_id", std::string_view(record.id))
                .add("summary_chars", summary.size())
                .add("pre_tokens", record.pre_tokens)
                .add("post_tokens", record.post_tokens)
                .add("messages_summarized", record.messages_summarized)
                .add("output_messages", outcome.messages.size())
                .add("tail_message_id", std::string_view(option_text(record.tail_message_id)))
                .add("failures_after", counters.failures)
                .add("retry", retry_name(outcome.retry))
                .text());
  if (trigger == PreprocessTrigger::PromptTooLongRecovery)
    TLOG_INFO(kLogTarget, "[auto-compact][ptl-retry-ready] conv={} trigger={} boundary_id={} retry={}", conv,
              trigger_text, record.id, retry_name(outcome.retry));
  // Moved last, because the log lines above still read the record's id and token counts.
  outcome.boundary = std::move(record);
  co_return std::move(work.outcome);
}

}  // namespace tarvo::runtime::chat
