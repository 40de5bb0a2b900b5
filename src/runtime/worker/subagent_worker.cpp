/*
 * Runs one sub-agent from its prompt to its result, looping between the model and the tools until
 * an answer, an error, a cancellation, a permission ask or the iteration limit. Setup comes first
 * (schemas, invocation record, dispatcher, engine), then the iterations, then the ending, which
 * saves the transcript before it settles the record. One RunState carries the progress through all
 * of this. Its transcript must only grow at the end, since another field holds positions in it.
 * Disk work goes to the blocking pool with copied data, so the pool never touches the RunState.
 */
#include "runtime/worker/subagent_worker.h"

#include <algorithm>
#include <functional>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/async/run_blocking.h"
#include "common/async/select.h"
#include "common/async/task.h"
#include "common/unicode.h"
#include "common/uuid.h"
#include "llm/gateway.h"
#include "logging/logging.h"
#include "logging/telemetry.h"
#include "runtime/chat/tool_round_driver.h"
#include "runtime/events/event_bus.h"
#include "runtime/events/runtime_event.h"
#include "runtime/query_engine/query_engine.h"
#include "runtime/run/gateway_runs.h"
#include "runtime/tools/file_state_cache.h"
#include "runtime/tools/shell/task_transcript.h"
#include "runtime/worker/runtime_tool_sets.h"
#include "storage/tarvo_home.h"

namespace tarvo::runtime::worker {
namespace {

using agent::SubagentRunOutput;
using agent::SubagentWorkerSetup;

constexpr std::string_view kLogTarget = "app_lib::runtime::agent::worker_runtime";
// Counted over the whole run, not per iteration: the first two empty responses cut by max_tokens
// are answered with the recovery text, a third ends the run.
constexpr std::uint32_t kMaxTokensRecoveryLimit = 2;
// These two bound the snapshot placed in the result envelope; the stored transcript is not cut by
// them.
constexpr std::size_t kSnapshotEntries = 16;
constexpr std::size_t kSnapshotContentBytes = 800;

constexpr std::string_view kMaxTokensRecoveryText =
    "上一轮被 max_tokens 截断且没有产生任何可见输出——很可能被推理过程消耗光了。请直接开始写实际内容,跳过计划性的叙述。"
    "如果任务输出较长,请拆成小块,优先调用工具(如 write_file)分次写入,不要试图在一次回复里返回一段超长文本。";

// An error text takes precedence over the flag: when `error` is set, `ok` is not looked at.
// Callers pass false without an error when the reason is in the payload, as the permission ask
// does.
void record_worker_diagnostic(const std::string& conversation_id, std::string_view event, bool ok,
                              std::optional<std::string> error, nlohmann::json payload) {
  logging::telemetry::DiagnosticEntry entry = logging::telemetry::diagnostic_entry_new(event);
  entry = logging::telemetry::diagnostic_entry_with_conversation_id(std::move(entry), conversation_id);
  if (error) {
    entry = logging::telemetry::diagnostic_entry_with_error(std::move(entry), std::move(*error));
  } else if (!ok) {
    entry.ok = false;
  } else {
    entry.ok = true;
  }
  entry = logging::telemetry::diagnostic_entry_with_payload(std::move(entry), std::move(payload));
  logging::telemetry::record_diagnostic(storage::registered_data_home_dir(), std::move(entry));
}

// What one model response brought.
struct Response {
  std::string text;
  std::vector<llm::ToolCall> calls;
  // Stands when the stream ends without a Done event.
  llm::StopReason raw = llm::StopReason::EndTurn;
  // Set by the first tool call that fails validation; reading of the stream stops there.
  std::optional<std::pair<std::string, std::string>> invalid;  // escaped name, error
};

// Everything one run owns.
struct RunState {
  std::string conversation_id;
  // The invocation record's child run id, or a fresh "sub-" id when there is no parent run. The
  // transcript reference, the gateway's conversation id and the notices are all built on it, so it
  // must be set before any of them.
  std::string worker_id;
  std::optional<runtime::agent::AgentInvocationRecord> record;
  std::vector<llm::ChatMessage> transcript;
  // Positions in `transcript` of messages a tool added for the model. They stay correct only
  // because nothing is inserted before or removed from the middle of the transcript.
  std::unordered_set<std::size_t> injected;
  std::string output;
  std::vector<std::string> generated_files;
  std::vector<events::SubAgentTerminalToolResult> terminal_results;
  std::uint64_t iterations_used = 0;
  std::uint32_t recoveries = 0;
  // Never set back, so the run has one retry for an invalid tool call in total, whichever
  // iteration uses it.
  bool invalid_retried = false;
  bool cancelled = false;
  bool failed = false;  // the run ended on an error (the model's, its stream's), not with an answer
  // Counts entries as stored_entries returns them, without the injected messages, so it is not a
  // position in `transcript`.
  std::size_t progress_lines = 0;  // entries already appended to the background task's transcript
  // The text of a permission ask that ended the run; it is returned to the caller as the error.
  std::optional<std::string> pending_ask;
  // The stop reason of the latest response without tool calls; empty when there was none.
  std::optional<llm::StopReason> terminal_stop;
  // Replaced by the chosen model's own limit before the first call.
  std::uint32_t max_tokens = 8192;
};

// Only a leading slash counts as absolute; a relative path or a drive letter does not.
bool is_absolute_text(std::string_view s) { return !s.empty() && s.front() == '/'; }

// Letters and digits of any script count, so a path with non-English names is not cut short.
bool word_char(char32_t c) {
  return unicode::is_alphabetic(c) || unicode::is_numeric(c) || c == U'-' || c == U'.' || c == U'/' ||
         c == U'_';
}

// The word without its leading and trailing characters that cannot belong to a path.
std::string trim_word(std::string_view word) {
  // Each character is kept with its byte offset, so the cut below falls between characters and
  // never inside a multi-byte one. For example, a quoted "/w/generated/a.json." loses both quotes
  // in the first two loops, then the dot, and leaves /w/generated/a.json.
  std::vector<std::pair<std::size_t, char32_t>> scalars;
  for (std::size_t pos = 0; pos < word.size();) {
    const std::size_t at = pos;
    scalars.emplace_back(at, unicode::next_scalar(word, pos));
  }
  std::size_t first = 0, last = scalars.size();
  while (first < last && !word_char(scalars[first].second)) ++first;
  while (last > first && !word_char(scalars[last - 1].second)) --last;
  // A sentence's closing dot is not part of the path it ends.
  while (last > first && scalars[last - 1].second == U'.') --last;
  // Nothing but punctuation, such as "***" or "...", gives an empty string, which is_absolute_text
  // then turns down.
  if (first == last) return {};
  const std::size_t begin = scalars[first].first;
  // The end is the offset of the first dropped character, or the word's length when nothing was
  // dropped at the back.
  const std::size_t end = last < scalars.size() ? scalars[last].first : word.size();
  return std::string(word.substr(begin, end - begin));
}

// A linear search instead of a set keeps the files in the order they were first seen.
void add_once(std::vector<std::string>& files, std::string file) {
  if (std::find(files.begin(), files.end(), file) == files.end()) files.push_back(std::move(file));
}

// Reads a line that is a file label and nothing else. The whole rest of the line is the path, so
// spaces inside it survive: "File: /w/my notes.txt" gives "/w/my notes.txt", while "File:
// notes.txt" gives nothing because it is relative. Expects a line already trimmed, as the prefix
// must stand at its very start.
std::optional<std::string> file_line_path(std::string_view line) {
  for (std::string_view prefix : {"File: ", "**File**: ", "- **File**: "}) {
    if (line.substr(0, prefix.size()) == prefix) {
      std::string_view rest = unicode::trim(line.substr(prefix.size()));
      if (is_absolute_text(rest)) return std::string(rest);
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// The transcript as it is kept and reported: injected messages are seen by the model but left out
// here. The system prompt is not in it either, since it travels beside the transcript.
std::vector<events::SubAgentTranscriptEntry> stored_entries(const RunState& s) {
  std::vector<events::SubAgentTranscriptEntry> out;
  for (std::size_t i = 0; i < s.transcript.size(); ++i) {
    if (s.injected.count(i)) continue;
    const llm::ChatMessage& m = s.transcript[i];
    out.push_back(events::SubAgentTranscriptEntry{m.role, m.content, m.tool_call_id, m.name});
  }
  return out;
}

// The disk work that keeps a run's progress as it goes: the whole transcript so far under the run's
// reference, and the entries not yet written appended to a background task's JSON-lines transcript, so a
// crash loses at most the round under way. Marks the entries as written.
std::function<void()> progress_work(RunState& s, const std::shared_ptr<runtime::agent::AgentStores>& stores,
                                    const SubagentWorkerSetup& setup) {
  // Everything the closure needs is copied here, on the coroutine's side. The returned function
  // holds no reference to `s` or `setup`, so it can run on another thread.
  const std::vector<events::SubAgentTranscriptEntry> entries = stored_entries(s);
  std::vector<runtime::agent::SubagentTranscriptEntryRecord> records;
  records.reserve(entries.size());
  for (const auto& e : entries) records.push_back({e.role, e.content, e.tool_call_id, e.tool_name});
  std::vector<tools::shell::TranscriptLine> lines;
  // Only a background run with a transcript path has such a file; for others `lines` stays empty
  // and the loop in the closure does nothing.
  if (setup.is_async && !setup.task_transcript.empty()) {
    // Starts after the entries of earlier rounds. With a prompt, an assistant message and one
    // result, the first round writes entries 0 to 2 and sets the mark to 3; if the next round
    // brings the total to 6, it writes 3 to 5.
    for (std::size_t i = s.progress_lines; i < entries.size(); ++i) {
      tools::shell::TranscriptLine line;
      line.role = entries[i].role;
      line.content = entries[i].content;
      line.tool_call_id = entries[i].tool_call_id;
      line.tool_name = entries[i].tool_name;
      lines.push_back(std::move(line));
    }
    s.progress_lines = entries.size();
  }
  return [transcripts = stores->transcripts, ref = "subagent://" + s.worker_id, records = std::move(records),
          path = setup.task_transcript, lines = std::move(lines)] {
    // A failed save is only logged, because the run can go on without it and the ending saves the
    // whole transcript again.
    if (Status saved = transcripts->save_transcript(ref, records); !saved)
      TLOG_WARN(kLogTarget, "[SubAgent] progress not saved: {}", saved.error().message());
    // Lines are appended in transcript order, and the first failure ends this batch with a single
    // warning instead of one per line.
    for (const auto& line : lines) {
      if (Status appended = tools::shell::append_transcript_line(path, line); !appended) {
        TLOG_WARN(kLogTarget, "[SubAgent] task transcript append failed: {}", appended.error().message());
        break;
      }
    }
  };
}

// Looks at the first runtime path alone, and only if it is marked present and not empty. Without a
// provider or a usable entry it returns nothing, and the caller puts the inert path in its place.
std::optional<std::string> python_path_of(const SubagentWorkerSetup& setup) {
  if (const auto& provider = setup.run_context.runtime_provider) {
    if (auto entries = provider->current_runtime_paths(); entries && !entries->empty() &&
                                                          entries->front().present &&
                                                          !entries->front().path.empty())
      return entries->front().path;
  }
  return std::nullopt;
}

// Does nothing without a sink, so callers need not test for one. An empty extra message is passed
// on as absent, not as an empty string.
void notice_finished(const std::shared_ptr<WorkerProgressSink>& sink, const SubagentWorkerSetup& setup,
                     const RunState& s, const std::string& call_id, bool success, std::string summary) {
  if (!sink) return;
  sink->tool_finished(ToolFinishedNotice{setup.tool_call_id, s.worker_id, call_id, success, std::move(summary),
                                         setup.extra_message.empty() ? std::nullopt
                                                                     : std::optional(setup.extra_message)});
}

// Takes in the results of one round; false when a permission ask ended the run.
bool take_round_results(RunState& s, const std::vector<chat::RoundToolResult>& results,
                        const SubagentWorkerSetup& setup, const std::shared_ptr<WorkerProgressSink>& sink,
                        const std::optional<std::filesystem::path>& workspace) {
  // Ids answered in this round. A model expects one result for each tool call id, so a second one
  // must not reach the transcript. The terminal results and notices are recorded before this test
  // and therefore do include a duplicate.
  std::unordered_set<std::string> answered;
  for (const chat::RoundToolResult& result : results) {
    std::string id, name, kind, tool_content;
    bool tool_error = true;
    std::optional<tools::ContextModifierMessage> follow_up;
    bool ask = false;
    // A completion made without an outcome from the tool: it is reported as a failure under its
    // own text, and the model sees that text as an error result.
    if (const auto* synthetic = std::get_if<chat::SyntheticToolCompletion>(&result)) {
      id = synthetic->tool_call_id;
      name = synthetic->tool_name;
      kind = "Blocked";
      s.terminal_results.push_back({id, name, false, synthetic->content, {}});
      notice_finished(sink, setup, s, id, false, synthetic->content);
      tool_content = synthetic->content;
    } else {
      const query_engine::ToolCallOutcome& outcome = std::get<query_engine::ToolCallOutcome>(result);
      if (const auto* done = std::get_if<query_engine::outcome::Completed>(&outcome)) {
        id = done->tool_call_id;
        name = done->tool_name;
        kind = "Completed";
        const std::string& content = done->result.content;
        std::optional<std::string> own_file;
        // A media file the tool stored itself is listed even if the text never mentions it. A
        // relative path is joined to the workspace, so "out/a.png" in /w becomes /w/out/a.png;
        // without a workspace it stays relative.
        if (done->result.media && !done->result.media->stored_path.empty()) {
          std::filesystem::path p(done->result.media->stored_path);
          if (p.is_relative() && workspace) p = *workspace / p;
          own_file = p.string();
        }
        // Searches the full content, before any of the cuts below, so a path late in a long output
        // is still found.
        std::vector<std::string> files = detect_result_files(content, own_file);
        // The same content is cut to three sizes: 240 for the envelope, 100 for the progress
        // notice, and the tool's own limit for the model. `files` is copied here, which is why the
        // loop that moves its strings out must come after.
        s.terminal_results.push_back(
            {id, name, !done->result.is_error, truncate_with_ellipsis(content, 240), files});
        notice_finished(sink, setup, s, id, !done->result.is_error, truncate_with_ellipsis(content, 100));
        for (std::string& f : files) s.generated_files.push_back(std::move(f));
        tool_content = truncate_tool_output(content, done->result_size_limit);
        tool_error = done->result.is_error;
        // The outcome's own message is preferred; the one inside the result is used only when the
        // outcome has none.
        follow_up = done->context_modifier_message ? done->context_modifier_message
                                                   : done->result.context_modifier_message;
      } else if (const auto* asked = std::get_if<query_engine::outcome::AskRequired>(&outcome)) {
        id = asked->tool_call_id;
        name = asked->tool_name;
        kind = "AskRequired";
        // Names the tool and call id because this text is all the caller gets of the ask once the
        // run has ended.
        const std::string request = "Subagent tool '" + name + "' (tool_call_id=" + id +
                                    ") requires confirmation: " + asked->ask.message;
        s.terminal_results.push_back({id, name, false, "Permission Ask required", {}});
        notice_finished(sink, setup, s, id, false, "Permission Ask required");
        tool_content = "Permission Ask required";
        TLOG_WARN(kLogTarget, "[SubAgent] Tool '{}' returned AskRequired; bubbling to parent: {}", name,
                  request);
        // Ends the run after this result has been added to the transcript; results that follow it
        // in the round are not taken in.
        s.pending_ask = request;
        ask = true;
      } else {
        // Unlike a permission ask, this does not end the run. The model gets an error result
        // saying that it cannot ask the user, and can try another way in the next iteration.
        const auto& interaction = std::get<query_engine::outcome::InteractionRequired>(outcome);
        id = interaction.tool_call_id;
        name = interaction.tool_name;
        kind = "InteractionRequired";
        s.terminal_results.push_back({id, name, false, "User interaction required", {}});
        notice_finished(sink, setup, s, id, false, "User interaction required");
        tool_content = "User interaction required; sub-agents cannot ask the user directly.";
      }
    }
    // insert reports false for an id already seen, so the first result for a call stands and later
    // ones are logged and dropped, along with their follow-up message.
    if (!answered.insert(id).second) {
      TLOG_WARN(kLogTarget, "[SubAgent] dropped duplicate tool_result for id={} tool={} ({})", id, name, kind);
    } else {
      s.transcript.push_back(tool_result_message(id, name, std::move(tool_content), tool_error));
      // The follow-up goes right behind its tool result, and its position is noted at once, while
      // it is still the last message. Without the note it would show up in the saved transcript
      // and the envelope.
      if (follow_up) {
        s.transcript.push_back(new_chat_message(follow_up->role, follow_up->content));
        s.injected.insert(s.transcript.size() - 1);
      }
    }
    if (ask) return false;
  }
  return true;
}

// Null when there is no gateway or its registry is of another type; the callers then skip the
// cancelling and clearing of the run's task.
std::shared_ptr<run::RuntimeRunRegistry> run_registry_of(const std::shared_ptr<llm::LlmGateway>& gateway) {
  return gateway ? std::dynamic_pointer_cast<run::RuntimeRunRegistry>(gateway->run_registry) : nullptr;
}

}  // namespace

// Collects paths by two rules: a labelled file line, and absolute words under /generated/ on a
// line that also mentions .json. "Saved /w/generated/a.json." gives /w/generated/a.json by the
// second rule. The .json test is on the line, not the word, so /w/generated/b.png on that same
// line is taken too. The tool's own file, if any, comes first, and no path is listed twice.
std::vector<std::string> detect_result_files(const std::string& content,
                                             const std::optional<std::string>& own_file) {
  std::vector<std::string> files;
  if (own_file) add_once(files, *own_file);
  std::string_view rest(content);
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    // With no newline left, nl is npos and substr takes all that remains, so a last line without a
    // line break is read as well.
    std::string_view raw = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    // Lets text with CRLF line ends give the same paths as text with LF.
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    const std::string_view line = unicode::trim(raw);
    if (auto path = file_line_path(line)) add_once(files, std::move(*path));
    if (line.find("/generated/") != std::string_view::npos && line.find(".json") != std::string_view::npos) {
      std::size_t pos = 0;
      while (pos < line.size()) {
        // First skips white space to the start of a word, then runs on to its end. Both steps
        // decode whole characters, so wide Unicode spaces separate words too, and `probe` leaves
        // the position unmoved when the character does not belong.
        std::size_t start = pos;
        while (start < line.size()) {
          std::size_t probe = start;
          if (!unicode::is_white_space(unicode::next_scalar(line, probe))) break;
          start = probe;
        }
        std::size_t end = start;
        while (end < line.size()) {
          std::size_t probe = end;
          if (unicode::is_white_space(unicode::next_scalar(line, probe))) break;
          end = probe;
        }
        if (end > start) {
          std::string word = trim_word(line.substr(start, end - start));
          if (is_absolute_text(word) && word.find("/generated/") != std::string::npos)
            add_once(files, std::move(word));
        }
        // Moves on by at least one byte even when no word was found, so the loop always ends.
        pos = end > start ? end : start + 1;
      }
    }
  }
  return files;
}

std::vector<events::SubAgentTranscriptEntry> transcript_snapshot(const std::vector<events::SubAgentTranscriptEntry>& entries) {
  // Keeps the latest entries: with 20 entries `from` is 4, and entries 4 to 19 remain. With 16 or
  // fewer it is 0 and all are kept; the test also prevents the unsigned subtraction from wrapping.
  const std::size_t from = entries.size() > kSnapshotEntries ? entries.size() - kSnapshotEntries : 0;
  std::vector<events::SubAgentTranscriptEntry> out(entries.begin() + static_cast<std::ptrdiff_t>(from), entries.end());
  // Cuts on a character boundary, so a long entry remains valid text and may end a few bytes under
  // the limit.
  for (events::SubAgentTranscriptEntry& e : out) e.content = std::string(cut_at_char_boundary(e.content, kSnapshotContentBytes));
  return out;
}

agent::SubagentWorkerFn make_subagent_worker(SubagentWorkerServices services) {
  // One read-only copy of the services is shared by all runs of this worker function.
  auto shared = std::make_shared<const SubagentWorkerServices>(std::move(services));
  // The lambda is a plain function that hands its pointer to the coroutine by value. The
  // coroutine's frame then holds its own reference, and a run may outlast the function object that
  // started it.
  return [shared](SubagentWorkerSetup setup) { return run_subagent_worker(std::move(setup), shared); };
}

// Returns an error for missing components, an invocation record that cannot be inserted, a final
// transcript that cannot be saved, or a permission ask. A cancelled run and one that ended on a
// model or stream error return an ordinary output, with the reason in its text. Both parameters
// are taken by value so that they live in the coroutine's frame across every suspension.
async::Task<Result<SubagentRunOutput>> run_subagent_worker(SubagentWorkerSetup setup,
                                                           std::shared_ptr<const SubagentWorkerServices> services) {
  // Refers into `setup`, which must therefore not be moved from while the run goes on.
  const agent::WorkerRunContext& rc = setup.run_context;
  if (!rc.tool_registry || !rc.gateway || !rc.app_settings)
    co_return fail("sub-agent run components missing");

  // A. The schemas the whitelist keeps.
  std::vector<llm::ToolDefinition> schemas = co_await runtime::worker::worker_tool_schemas(rc.tool_registry);
  // The names are copied out before the loop below moves the kept definitions from `schemas`; its
  // size is still right for the log line afterwards.
  std::vector<std::string> names;
  for (const auto& d : schemas) names.push_back(d.name);
  const std::vector<std::string> whitelist =
      worker_tool_whitelist(names, setup.tool_whitelist, setup.denied_tools, setup.is_async, false);
  std::vector<llm::ToolDefinition> kept;
  // Goes through the schemas, not the whitelist, so the kept tools stay in their sorted order.
  for (auto& d : schemas)
    if (std::find(whitelist.begin(), whitelist.end(), d.name) != whitelist.end()) kept.push_back(std::move(d));
  TLOG_INFO(kLogTarget, "[SubAgent] Tool schemas after whitelist: {} (was {} available)", kept.size(),
            schemas.size());

  RunState s;
  s.conversation_id = rc.conversation_id;
  s.transcript.push_back(new_chat_message("user", setup.task_prompt));
  const llm::ChatMessage system_message = new_chat_message("system", setup.system_prompt);

  // B. Start.
  record_worker_diagnostic(s.conversation_id, "subagent.spawn.started", true, std::nullopt,
                           {{"conversationId", s.conversation_id},
                            {"parentRunId", setup.parent_run_id ? nlohmann::json(*setup.parent_run_id)
                                                                : nlohmann::json(nullptr)},
                            {"background", setup.is_async}});
  // Without complete stores the run keeps its records in memory, and the code below can use both
  // stores without testing for null.
  std::shared_ptr<runtime::agent::AgentStores> stores = services ? services->stores : nullptr;
  if (!stores || !stores->invocations || !stores->transcripts)
    stores = std::make_shared<runtime::agent::AgentStores>(runtime::agent::build_memory_agent_stores());
  // The record is written before the first model call, so the run is on file as Running from the
  // start. Without a parent run there is no record, and the ending skips all status updates.
  if (setup.parent_run_id) {
    runtime::agent::AgentInvocationRecord record;
    record.agent_id = new_uuid_v4_text();
    record.parent_run_id = *setup.parent_run_id;
    record.child_run_id = "child-" + new_uuid_v4_text();
    record.status = runtime::agent::AgentInvocationStatus::Running;
    record.background = setup.is_async;
    // Where the run's progress is kept as it goes, and whom to tell should the program end before it does.
    record.transcript_ref = "subagent://" + record.child_run_id;
    record.conversation_id = s.conversation_id;
    record.task_id = setup.task_id;
    // The invocation file is rewritten and synced: on the blocking pool.
    auto insert = [invocations = stores->invocations, record] { return invocations->insert(record); };
    // A run that could not be recorded does not start: the error goes back before any model call
    // is made.
    if (Status created = co_await async::run_blocking(std::move(insert)); !created)
      co_return tl::unexpected(created.error());
    s.worker_id = record.child_run_id;
    s.record = std::move(record);
  } else {
    s.worker_id = "sub-" + new_uuid_v4_text();
  }
  // The same handle goes to the tool context, the engine and the stream loop, so one cancellation
  // is seen by all three.
  const cancellation::CancellationHandle cancel =
      setup.cancellation ? cancellation::child_cancellation_handle(setup.cancellation) : cancellation::new_cancellation_handle();
  tools::FileStateCacheHandle cache = rc.file_state_cache ? rc.file_state_cache : tools::new_file_state_cache();

  // The worker's tools and their context.
  runtime::tools::ToolBuildContext build =
      services ? services->tool_build : runtime::tools::ToolBuildContext{};
  if (rc.workspace && build.workspace_root.empty()) build.workspace_root = rc.workspace->folder;
  std::shared_ptr<tools::ToolDispatcher> dispatcher =
      co_await runtime::worker::build_runtime_tools(std::move(build), rc.tool_registry);

  std::optional<std::string> python = python_path_of(setup);
  if (!python) {
    TLOG_WARN(kLogTarget,
              "managed runtime resolver unavailable for worker file operations; using inert Python path");
    python = std::string(kInertPythonPath);
  }
  // Must be complete before the engine takes its copy below; fields set on `context` after that
  // would not reach the tools.
  tools::ToolExecutionContext context;
  context.conversation_id = s.conversation_id;
  context.run_id = s.worker_id;
  context.cancellation = cancel;
  // A background run cannot show a question to anybody; a foreground one passes its asks to the parent.
  context.is_async = setup.is_async;
  context.file_state_cache = cache;
  context.app_host = setup.app_host;
  context.managed_runtime_preferred = setup.prefer_managed_runtime;
  if (s.record) context.agent_id = s.record->agent_id;
  auto file_ops = std::make_shared<tools::DefaultFileOperations>();
  if (rc.workspace) file_ops->workspace_path = rc.workspace->folder;
  file_ops->conversation_id = s.conversation_id;
  file_ops->run_id = tools::RunId{s.worker_id};
  file_ops->python_binary = std::filesystem::path(*python);
  context.file_operations = file_ops;

  auto engine = std::make_shared<query_engine::QueryEngine>();
  engine->dispatcher = dispatcher;
  // The list that filtered the schemas also goes to the engine, so what may be called and what was
  // offered come from one source.
  engine->allowed_tool_names = whitelist;
  engine->run_context = agent::AgentRunContext{s.conversation_id, s.worker_id, run::PermissionMode::Default, cancel};
  // With no event sink the engine still gets a bus of its own, so publishing needs no special
  // case.
  engine->bus = rc.event_sink ? *rc.event_sink : events::new_event_bus();
  engine->is_async = setup.is_async;
  if (rc.workspace) engine->authorized_workspace = rc.workspace->folder.string();
  engine->base_context = std::make_shared<const tools::ToolExecutionContext>(context);

  // A copy, so that the model chosen for this run does not change the account's settings.
  storage::AppSettings settings = rc.app_settings->account;
  if (setup.model && !setup.model->empty()) settings.primary_model = *setup.model;
  // Has to follow the override above: the limit must be that of the model really used.
  s.max_tokens = max_output_tokens_for_model(settings.primary_model);
  // A prompt of nothing but white space is sent as no system prompt at all.
  const std::optional<std::string> system_prompt =
      !unicode::trim(system_message.content).empty() ? std::optional(system_message.content)
      : !unicode::trim(setup.system_prompt).empty()  ? std::optional(setup.system_prompt)
                                                     : std::nullopt;
  const std::optional<std::string> leading =
      setup.extra_message.empty() ? std::nullopt : std::optional(setup.extra_message);
  const std::shared_ptr<run::RuntimeRunRegistry> runs = run_registry_of(rc.gateway);
  const std::shared_ptr<WorkerProgressSink> sink = services ? services->progress : nullptr;
  const std::optional<std::filesystem::path> workspace =
      rc.workspace ? std::optional(rc.workspace->folder) : std::nullopt;
  // Set after an invalid tool call. It is added to the request's copy of the messages, never to
  // the transcript, so it is neither stored nor reported.
  std::optional<std::string> reminder;

  // C. The iterations.
  for (std::uint64_t i = 0; i < setup.max_iterations; ++i) {
    // Catches a cancellation that came during the previous round's tools, before another model
    // call is paid for.
    if (cancellation::cancellation_reason(cancel)) {
      s.cancelled = true;
      break;
    }
    s.iterations_used = i + 1;
    TLOG_INFO(kLogTarget, "[SubAgent] iter={}/{}, messages={}", i, setup.max_iterations, s.transcript.size());
    bool end_run = false;
    Response response;
    // Repeats only to retry after an invalid tool call. The retry belongs to the same iteration
    // and does not count against the limit.
    for (;;) {
      // Built anew on each pass because the call below moves it away.
      llm::StreamMessageArguments args;
      args.messages = s.transcript;
      add_pending_reminder(args.messages, reminder);
      args.tools = kept;
      args.gateway = rc.gateway;
      args.settings = settings;
      args.system_prompt = system_prompt;
      args.leading_user_text = leading;
      // The worker's id, not the conversation's, so the gateway's task is found under the id later
      // used to cancel and clear it, and the parent's own stream is left alone.
      args.conversation_id = s.worker_id;
      args.max_tokens = s.max_tokens;
      llm::ProviderResult<llm::LlmStream> opened = co_await llm::stream_message_owned(std::move(args));
      // A stream that cannot be opened ends the run without a retry at this level; the error
      // becomes the run's output and the record is marked Failed.
      if (!opened) {
        TLOG_WARN(kLogTarget, "[SubAgent] LLM call failed at iter {}: {}", i, opened.error().message());
        s.output = "Sub-agent LLM error: " + opened.error().message();
        s.failed = true;
        end_run = true;
        break;
      }
      // D. One response.
      response = Response{};
      std::optional<std::string> stream_error;
      for (;;) {
        // Waits for whichever comes first. Cancellation is listed first in the biased select, and
        // is checked once more when an event won, so an event that arrives with a cancellation is
        // not processed.
        auto next = co_await async::select_biased(cancellation::wait_for_cancellation(cancel), opened->events->next());
        if (next.index() == 0 || cancellation::cancellation_reason(cancel)) {
          if (runs) run::cancel_streaming_task(*runs, s.worker_id);
          s.cancelled = true;
          break;
        }
        std::optional<llm::StreamEvent>& event = std::get<1>(next);
        // An empty event means the stream has ended. Done only records the stop reason; reading
        // goes on until this point.
        if (!event) break;
        if (const auto* t = event->get_if<llm::StreamEvent::TextDelta>()) {
          response.text += t->text;
        } else if (const auto* done = event->get_if<llm::StreamEvent::Done>()) {
          response.raw = done->stop_reason;
        } else if (const auto* call = event->get_if<llm::StreamEvent::ToolCall>()) {
          // One bad call rejects the whole response: the valid calls before it are not run either.
          // The name is escaped and cut to 128 for the log, as it comes straight from the model.
          auto checked = validate_streamed_tool_call(call->call);
          if (!checked) {
            response.invalid = std::make_pair(escaped_preview(call->call.name, 128), checked.error());
            break;
          }
          response.calls.push_back(std::move(*checked));
        } else if (const auto* err = event->get_if<llm::StreamEvent::Error>()) {
          TLOG_WARN(kLogTarget, "[SubAgent] Stream error: {}", err->text);
          stream_error = err->text;
          break;
        }
      }
      // The order of the three checks matters: a cancellation outranks a stream error, and both
      // outrank a retry.
      if (s.cancelled) {
        end_run = true;
        break;
      }
      // Text received before the error is dropped, and the error text becomes the output.
      if (stream_error) {
        if (s.output.empty()) s.output = "Sub-agent stream error: " + *stream_error;
        s.failed = true;
        end_run = true;
        break;
      }
      if (response.invalid) {
        const auto& [name, error] = *response.invalid;
        const int attempt = s.invalid_retried ? 2 : 1;
        const char* action = s.invalid_retried ? "fail" : "retry";
        TLOG_WARN(kLogTarget, "[invalid-tool-call] source=subagent name={} attempt={} action={} error={}", name,
                  attempt, action, error);
        record_worker_diagnostic(s.conversation_id, "llm.tool_call.invalid", false, error,
                                 {{"source", "subagent"}, {"name", name}, {"attempt", attempt}, {"action", action}});
        // The second invalid call of the run ends it, even if it comes many iterations after the
        // first.
        if (s.invalid_retried) {
          s.output = "Sub-agent stream error: invalid tool call";
          s.failed = true;
          end_run = true;
          break;
        }
        s.invalid_retried = true;
        reminder = std::string(kInvalidToolCallReminder);
        // Avoids opening another stream for a run that was cancelled in the meantime.
        if (cancellation::cancellation_reason(cancel)) {
          s.cancelled = true;
          end_run = true;
          break;
        }
        // Starts the inner loop again with the transcript unchanged, apart from the reminder in
        // the request.
        continue;
      }
      break;
    }
    if (end_run) break;

    // Calls decide, not the reported reason: a response with one call and the reason EndTurn is
    // treated as ToolUse, so its call is still run.
    const llm::StopReason normalized = response.calls.empty() ? response.raw : llm::StopReason::ToolUse;
    TLOG_INFO(kLogTarget, "[SubAgent] iter={} content_len={} tool_calls={} stop={}", i, response.text.size(),
              response.calls.size(), llm::stop_reason_name(response.raw));
    if (normalized != response.raw) {
      TLOG_DEBUG(kLogTarget, "[SubAgent] normalized stop_reason={} raw_stop_reason={} tool_calls={}",
                 llm::stop_reason_name(normalized), llm::stop_reason_name(response.raw), response.calls.size());
    }

    // The second test is for a response that reports ToolUse but brought no call. There is nothing
    // to run, so it ends here like any other answer.
    if (normalized != llm::StopReason::ToolUse || response.calls.empty()) {
      // E. No tool use.
      s.terminal_stop = normalized;
      const std::string shown = std::string(llm::stop_reason_name(normalized));
      // An empty response is stored as a short marker, which keeps an assistant message between
      // the user messages on either side of it.
      s.transcript.push_back(new_chat_message(
          "assistant", response.text.empty() ? "[empty turn: stop_reason=" + shown + "]" : response.text));
      // Any text is the final answer, even when max_tokens cut it off; recovery is for responses
      // with nothing to show.
      if (!response.text.empty()) {
        s.output = response.text;
        break;
      }
      // The recovery goes to the next iteration of the outer loop, so it does use up one. On the
      // last iteration the loop ends with an empty output, and the ending fills in the limit
      // message.
      if (normalized == llm::StopReason::MaxTokens && s.recoveries < kMaxTokensRecoveryLimit) {
        ++s.recoveries;
        TLOG_INFO(kLogTarget, "[SubAgent] empty-response recovery attempt {} (stop={})", s.recoveries, shown);
        s.transcript.push_back(new_chat_message("user", std::string(kMaxTokensRecoveryText)));
        continue;
      }
      // Reached with `recoveries` at 2, after both attempts also came back empty.
      if (normalized == llm::StopReason::MaxTokens) {
        s.output = fmt::format(
            "子代理在 {} 次内部重试后,仍以 stop_reason=max_tokens 结束且没有任何文本/工具调用 (iterations={}, "
            "max_tokens={})。上游持续把输出预算消耗在不可见内容上 (通常是推理 token),建议把任务拆成更小的子任务,"
            "或用更紧凑的 prompt 重新派发。",
            s.recoveries, s.iterations_used, s.max_tokens);
      } else {
        s.output = fmt::format(
            "子代理结束但没有产生任何输出 (iterations={}, stop_reason={})。LLM 在没有写文本也没有调用工具的情况下结束了本轮。",
            s.iterations_used, shown);
      }
      break;
    }

    // F. Tool use.
    s.transcript.push_back(assistant_message_with_tool_calls(response.text, response.calls));
    std::vector<tools::RuntimeToolCall> calls;
    for (llm::ToolCall& call : response.calls) {
      // Copied out before the call is moved; the two could not safely share one expression.
      const std::string label = "[Browser Automation] " + call.name;
      auto parsed = parse_runtime_tool_call(std::move(call), label);
      if (!parsed) {
        TLOG_WARN(kLogTarget, "[SubAgent] Dropping invalid runtime tool_call: {}", parsed.error());
        continue;
      }
      calls.push_back(std::move(*parsed));
    }
    // Announces all calls of the round before the first one runs, since the round takes the whole
    // list at once.
    for (const tools::RuntimeToolCall& call : calls) {
      TLOG_INFO(kLogTarget, "[SubAgent] Executing tool '{}' (id={})", call.name, call.id);
      if (sink) {
        sink->tool_started(ToolStartedNotice{setup.tool_call_id, s.worker_id, call.name, call.id, call.text,
                                             leading});
      }
    }
    // Copies, because the round takes them by move and the engine needs its own again in the next
    // iteration.
    agent::AgentRunContext round_context = engine->run_context;
    events::EventBus round_bus = engine->bus;
    std::vector<chat::RoundToolResult> results =
        co_await chat::run_tool_round(std::move(calls), engine, std::move(round_context), std::move(round_bus));
    // Results are taken in before the progress is saved, so the save includes this round. The ask
    // is acted on only after the save, so the round that ended the run is kept as well.
    const bool go_on = take_round_results(s, results, setup, sink, workspace);
    // Named: g++ 12 mishandles temporaries built inside a co_await expression.
    std::function<void()> keep_progress = progress_work(s, stores, setup);
    (void)co_await async::run_blocking(std::move(keep_progress));
    if (!go_on) break;
  }

  // G. The ending.
  if (s.iterations_used >= setup.max_iterations && s.output.empty() && !s.pending_ask && !s.cancelled)
    s.output = "Sub-agent reached iteration limit.";
  // Text already set is not replaced.
  if (s.cancelled && s.output.empty()) s.output = "Sub-agent cancelled.";
  // unique removes only neighbours that are equal, so the sort has to come first. A file reported
  // in several rounds is then listed once, in name order and not in the order of writing.
  std::sort(s.generated_files.begin(), s.generated_files.end());
  s.generated_files.erase(std::unique(s.generated_files.begin(), s.generated_files.end()),
                          s.generated_files.end());
  const std::string transcript_ref = "subagent://" + s.worker_id;
  // Taken again from the whole transcript: the final answer was added after the last progress
  // save.
  const std::vector<events::SubAgentTranscriptEntry> entries = stored_entries(s);
  std::vector<runtime::agent::SubagentTranscriptEntryRecord> records;
  records.reserve(entries.size());
  for (const auto& e : entries) records.push_back({e.role, e.content, e.tool_call_id, e.tool_name});
  auto save = [transcripts = stores->transcripts, transcript_ref, records = std::move(records)] {
    return transcripts->save_transcript(transcript_ref, records);
  };
  // How the run ended, as its invocation record keeps it.
  const runtime::agent::AgentInvocationStatus final_status =
      s.cancelled                 ? runtime::agent::AgentInvocationStatus::Cancelled
      : s.failed || s.pending_ask ? runtime::agent::AgentInvocationStatus::Failed
                                  : runtime::agent::AgentInvocationStatus::Completed;
  // Finds the record by the worker's id but updates it by agent id, and gives up at the first
  // update that fails. It captures by value, so the copies below can run on the blocking pool.
  auto settle = [invocations = stores->invocations,
                 worker_id = s.worker_id](runtime::agent::AgentInvocationStatus status) {
    for (const runtime::agent::AgentInvocationRecord& r : invocations->list()) {
      if (r.child_run_id != worker_id) continue;
      if (!invocations->update_status(r.agent_id, status)) break;
    }
  };
  // A transcript that cannot be saved turns the run into an error, whatever its outcome. The
  // record is marked Failed first, so it does not stay Running.
  if (Status saved = co_await async::run_blocking(std::move(save)); !saved) {
    if (s.record) {
      auto settle_failed = [settle] { settle(runtime::agent::AgentInvocationStatus::Failed); };
      (void)co_await async::run_blocking(std::move(settle_failed));
    }
    co_return tl::unexpected(saved.error());
  }

  events::SubAgentResultEnvelope envelope;
  envelope.output = s.output;
  envelope.iterations_used = s.iterations_used;
  envelope.generated_files = s.generated_files;
  envelope.terminal_tool_results = s.terminal_results;
  // The envelope carries only a cut-down tail of the transcript; the reference next to it leads to
  // the whole.
  envelope.transcript_snapshot = transcript_snapshot(entries);
  envelope.transcript_ref = transcript_ref;
  if (s.terminal_stop) envelope.terminal_stop_reason = stop_reason_stored_form(*s.terminal_stop);
  envelope.max_tokens_recovery_attempts = s.recoveries;
  if (runs) run::clear_active_task_for_conversation(*runs, s.worker_id);

  if (s.record) {
    // Each update rewrites and syncs the invocation file: the updates run on the blocking pool.
    auto invocations = stores->invocations;
    // A cancelled run gets its status and nothing more. A finished background run also stores its
    // result text and announces itself, as its parent is not waiting for the return value. Any
    // other run needs only the status.
    if (s.cancelled) {
      auto settle_cancelled = [settle] { settle(runtime::agent::AgentInvocationStatus::Cancelled); };
      (void)co_await async::run_blocking(std::move(settle_cancelled));
    } else if (s.record->background && rc.event_sink && setup.parent_run_id) {
      struct Completed {
        std::optional<std::string> idle_agent;
        bool failed = false;
      };
      auto complete = [invocations, worker_id = s.worker_id,
                       text = events::format_subagent_envelope(envelope), transcript_ref, final_status] {
        Completed out;
        for (const runtime::agent::AgentInvocationRecord& r : invocations->list()) {
          if (r.child_run_id != worker_id) continue;
          // The result is stored only once the status has been accepted, and a failure of either
          // one holds back the event below.
          if (!invocations->update_status(r.agent_id, final_status) ||
              !invocations->update_refs(r.agent_id, text, transcript_ref)) {
            out.failed = true;
            break;
          }
          if (!out.idle_agent) out.idle_agent = r.agent_id;
        }
        return out;
      };
      auto completed = co_await async::run_blocking(std::move(complete));
      const std::optional<std::string> idle_agent = completed ? completed->idle_agent : std::nullopt;
      const bool failed = !completed || completed->failed;
      // Sent after both updates are on file, so a listener that looks up the record on this event
      // finds the result there.
      if (idle_agent && !failed) {
        events::RuntimeEventEnvelope event = events::build_runtime_event_envelope(
            s.conversation_id, *setup.parent_run_id, events::RuntimeEvent{events::event::AgentIdle{*idle_agent, true}});
        if (Status emitted = co_await events::emit_runtime_event(*rc.event_sink, std::move(event)); !emitted)
          TLOG_WARN(kLogTarget, "[SubAgent] AgentIdle emit failed: {}", emitted.error().message());
      }
    } else {
      auto settle_final = [settle, final_status] { settle(final_status); };
      (void)co_await async::run_blocking(std::move(settle_final));
    }
  }
  TLOG_INFO(kLogTarget, "[SubAgent] Complete: iterations={}, output_len={}, files={}", s.iterations_used,
            s.output.size(), s.generated_files.size());
  // Comes after the transcript and record are settled, so the ask's error leaves nothing open
  // behind it.
  if (s.pending_ask) {
    record_worker_diagnostic(s.conversation_id, "subagent.failed", false, std::nullopt,
                             {{"reason", "permission_ask"}, {"childRunId", s.worker_id}});
    co_return fail(*s.pending_ask);
  }
  const nlohmann::json payload = {{"childRunId", s.worker_id},
                                  {"iterationsUsed", s.iterations_used},
                                  {"generatedFiles", s.generated_files.size()},
                                  {"cancelled", s.cancelled}};
  // Cancelled and failed runs share one event name and differ in the error text; both still go on
  // to return their output below.
  if (s.cancelled) {
    record_worker_diagnostic(s.conversation_id, "subagent.failed", false, std::string("subagent cancelled"),
                             payload);
  } else if (s.failed) {
    record_worker_diagnostic(s.conversation_id, "subagent.failed", false, s.output, payload);
  } else {
    record_worker_diagnostic(s.conversation_id, "subagent.completed", true, std::nullopt, payload);
  }
  SubagentRunOutput out;
  out.final_output = s.output;
  out.generated_files = s.generated_files;
  out.iterations = s.iterations_used;
  // Moved last; the envelope has its own copies of the output and files, so the fields above do
  // not depend on it.
  out.envelope = std::move(envelope);
  co_return out;
}

}  // namespace tarvo::runtime::worker
