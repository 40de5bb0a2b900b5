/*
 * Turns the event stream of a runtime into UI callbacks and per-run records. Each envelope goes
 * through apply, which calls the callback first and then record, where the event's type decides
 * which fields of the run's entry change. Tool events are matched to earlier ones by call id, and
 * persisted assistant messages supply the final text, model and error. One mutex guards the map of
 * records; readers get copies, so they never hold a reference into it. The JSON helpers at the top
 * are also used on stored messages after the turn.
 */
#include "agent_runtime/headless_event_sink.h"

#include <algorithm>
#include <type_traits>

#include "common/async/task.h"
#include "common/unicode.h"
#include "runtime/events/event_projection.h"

namespace tarvo::agent_runtime {

namespace ev = tarvo::runtime::events::event;
namespace fss = storage::file_store;
using nlohmann::json;

namespace {

bool not_blank(std::string_view text) { return !unicode::trim(text).empty(); }

// The block's own keys win over those nested in "source", and a blank name counts as absent. For
// {"model": " ", "source": {"modelName": " m1 "}} the first three lookups find nothing and the
// result is "m1".
std::optional<std::string> model_of(const json& block) {
  auto text_at = [](const json& object, const char* key) -> std::optional<std::string> {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    const auto& s = it->get_ref<const std::string&>();
    if (!not_blank(s)) return std::nullopt;
    return std::string(unicode::trim(s));
  };
  if (auto m = text_at(block, "model")) return m;
  if (auto m = text_at(block, "modelName")) return m;
  auto source = block.find("source");
  if (source != block.end() && source->is_object()) {
    if (auto m = text_at(*source, "model")) return m;
    if (auto m = text_at(*source, "modelName")) return m;
  }
  return std::nullopt;
}

// The pointer leads into the tool_calls vector, so it is valid only until the next push_back.
// Callers append an entry themselves when it is null.
HeadlessToolCall* find_call(HeadlessRunRecord& r, const std::string& id) {
  auto it = std::find_if(r.tool_calls.begin(), r.tool_calls.end(),
                         [&](const HeadlessToolCall& c) { return c.id == id; });
  return it == r.tool_calls.end() ? nullptr : &*it;
}

json stream_message(const char* type, json message, const std::string& uuid, const std::string& session) {
  json m = json::object();  // plain json: members sorted by key
  m["type"] = type;
  m["message"] = std::move(message);
  m["parent_tool_use_id"] = nullptr;
  m["uuid"] = uuid;
  m["session_id"] = session;
  return m;
}

// The last branch takes every alternative not named before it and reads its message member, so a
// new alternative without that member stops the build here instead of being misread at run time.
HeadlessRunOutcome outcome_of(const runtime::events::TurnOutcome& outcome) {
  namespace to = runtime::events::turn_outcome;
  return std::visit(
      [](const auto& o) -> HeadlessRunOutcome {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, to::Success>)
          return headless_outcome::Success{};
        else if constexpr (std::is_same_v<T, to::Cancelled>)
          return headless_outcome::Cancelled{};
        else if constexpr (std::is_same_v<T, to::MaxIterationsReached>)
          return headless_outcome::MaxIterations{};
        else if constexpr (std::is_same_v<T, to::BudgetExceeded>)
          return headless_outcome::BudgetExceeded{o.reason};
        else
          return headless_outcome::ExecutionError{o.message};
      },
      outcome);
}

// Applies one persisted assistant message to the record. A later message with a string text
// replaces final_text, even with an empty string, while one without such a text leaves the earlier
// answer in place. An error sets both error and outcome; a message without one clears neither.
void assistant_update(HeadlessRunRecord& r, const ev::MessagePersisted& m, const std::string& session) {
  const json* text = nullptr;
  if (m.content.is_object()) {
    auto it = m.content.find("text");
    if (it != m.content.end() && it->is_string()) text = &*it;
  }
  if (text) r.final_text = text->get<std::string>();
  if (m.error) {
    std::string error_text = message_error_text(*m.error);
    // Copied, not moved, because the branches below move the same text into the outcome.
    r.error = error_text;
    if (m.error->kind == fss::MessageErrorKind::MaxIterations) {
      r.outcome = headless_outcome::MaxIterations{};
    } else if (m.error->kind == fss::MessageErrorKind::BudgetExceeded) {
      r.outcome = headless_outcome::BudgetExceeded{std::move(error_text)};
    } else {
      r.outcome = headless_outcome::ExecutionError{std::move(error_text)};
    }
  }
  // The first model name found in the run is kept; later messages do not replace it.
  if (!r.model) r.model = thinking_block_model_name(m.content);

  json blocks = json::array();
  if (text && !text->get_ref<const std::string&>().empty())
    blocks.push_back({{"type", "text"}, {"text", *text}});
  if (m.tool_calls) {
    for (auto& b : tool_use_blocks(*m.tool_calls)) blocks.push_back(std::move(b));
  }
  // A message with neither text nor usable tool calls adds nothing to the transcript, though its
  // error and model have been taken above.
  if (blocks.empty()) return;
  r.messages.push_back(stream_message("assistant", {{"role", "assistant"}, {"content", std::move(blocks)}},
                                      m.message_id, session));
}

}  // namespace

std::string message_error_text(const fss::MessageError& error) {
  if (error.raw && not_blank(*error.raw)) return *error.raw;
  return error.message;
}

// The second key is tried only when the first is absent, and "thinking" only when neither gave an
// array. An empty array under the first key therefore ends the search with no name, and a plain
// string under "thinking" is not read as blocks.
std::optional<std::string> thinking_block_model_name(const json& content) {
  if (!content.is_object()) return std::nullopt;
  auto taken = content.find("_thinking_blocks");
  if (taken == content.end()) taken = content.find("thinkingBlocks");
  if (taken == content.end() || !taken->is_array()) {
    taken = content.find("thinking");
    if (taken == content.end() || !taken->is_array()) return std::nullopt;
  }
  for (const auto& block : *taken) {
    if (!block.is_object()) continue;
    if (auto m = model_of(block)) return m;
  }
  return std::nullopt;
}

json tool_use_blocks(const std::vector<json>& tool_calls) {
  json out = json::array();
  for (const auto& call : tool_calls) {
    if (!call.is_object()) continue;
    auto id = call.find("id");
    if (id == call.end()) id = call.find("toolCallId");
    if (id == call.end() || !id->is_string() || id->get_ref<const std::string&>().empty()) continue;
    auto name = call.find("name");
    if (name == call.end() || !name->is_string() || name->get_ref<const std::string&>().empty()) continue;
    // "input" wins over "arguments", and a call with neither gets an empty object. The value is
    // passed on as it stands, so arguments held as a JSON string stay a string.
    json input = json::object();
    if (auto in = call.find("input"); in != call.end()) {
      input = *in;
    } else if (auto args = call.find("arguments"); args != call.end()) {
      input = *args;
    }
    out.push_back({{"type", "tool_use"}, {"id", *id}, {"name", *name}, {"input", std::move(input)}});
  }
  return out;
}

HeadlessEventSink::HeadlessEventSink(std::shared_ptr<const UiEventCallback> ui_events)
    : ui_events_(std::move(ui_events)) {}

async::Task<Status> HeadlessEventSink::handle(std::shared_ptr<const runtime::events::RuntimeEventEnvelope> envelope) {
  if (envelope) apply(*envelope);
  co_return Status{};
}

void HeadlessEventSink::apply(const runtime::events::RuntimeEventEnvelope& envelope) {
  // Forwarded first and outside the record's lock: the callback may take its own locks.
  if (ui_events_ && *ui_events_) {
    // An event without a projection skips the callback but is still offered to the record.
    if (auto projected = runtime::events::project_runtime_event(envelope))
      (*ui_events_)(projected->name, projected->payload);
  }
  record(envelope);
}

void HeadlessEventSink::record(const runtime::events::RuntimeEventEnvelope& envelope) {
  // Held for the whole visit, so the entry referenced below cannot be reset or erased while it is
  // being changed.
  std::lock_guard lock(mutex_);
  // Only runs someone reads back are recorded: the web API's own runs would otherwise pile up here.
  auto found = runs_.find(envelope.run_id);
  if (found == runs_.end()) return;
  HeadlessRunRecord& record = found->second;
  auto run = [&]() -> HeadlessRunRecord& { return record; };
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, ev::TextDelta>) {
          run().streamed_text += e.delta;
        } else if constexpr (std::is_same_v<T, ev::StreamDone>) {
          // A stream end clears the current error but leaves the outcome alone. It closes the
          // stream only when an error is standing: after StreamError "e1" and StreamDone,
          // closing_stream_error is "e1", and a later error "e2" no longer changes it. A stream
          // end without an error leaves the run open for its next stream.
          run().error.reset();
          if (!run().stream_closed && run().standing_stream_error) {
            run().stream_closed = true;
            run().closing_stream_error = run().standing_stream_error;
          }
        } else if constexpr (std::is_same_v<T, ev::StreamError>) {
          run().error = e.error;
          if (!run().stream_closed) run().standing_stream_error = e.error;
          // Provisional: a later assistant message with an error, or the turn's completion,
          // overwrites it.
          run().outcome = headless_outcome::ExecutionError{e.error};
        } else if constexpr (std::is_same_v<T, ev::ToolExecuting>) {
          // A repeated start for the same id refreshes name and input and keeps any result already
          // there.
          if (HeadlessToolCall* c = find_call(run(), e.tool_call_id)) {
            c->name = e.tool_name;
            c->input = e.input;
          } else {
            run().tool_calls.push_back(
                HeadlessToolCall{std::nullopt, e.tool_call_id, e.tool_name, std::nullopt, e.input, std::nullopt});
          }
        } else if constexpr (std::is_same_v<T, ev::ToolCompleted>) {
          // A completion whose start was not recorded still gets an entry, with its input left
          // unset.
          if (HeadlessToolCall* c = find_call(run(), e.tool_call_id)) {
            c->name = e.tool_name;
            c->result = e.content;
            c->is_error = e.is_error;
            c->duration_ms = e.duration_ms;
          } else {
            run().tool_calls.push_back(
                HeadlessToolCall{e.duration_ms, e.tool_call_id, e.tool_name, e.content, std::nullopt, e.is_error});
          }
          // Tool results enter the transcript as messages of the "user" role. One is appended per
          // completion event, so a second completion of the same id updates the call in place but
          // adds another message.
          json result = json::object();
          result["type"] = "tool_result";
          result["tool_use_id"] = e.tool_call_id;
          result["content"] = e.content;
          result["is_error"] = e.is_error;
          run().messages.push_back(stream_message("user",
                                                  {{"role", "user"}, {"content", json::array({result})}},
                                                  e.message_id, envelope.conversation_id));
        } else if constexpr (std::is_same_v<T, ev::MessagePersisted>) {
          if (e.role == "assistant") assistant_update(run(), e, envelope.conversation_id);
        } else if constexpr (std::is_same_v<T, ev::TurnStageChanged>) {
          std::visit(
              [&](const auto& stage) {
                using S = std::decay_t<decltype(stage)>;
                if constexpr (std::is_same_v<S, runtime::events::turn_stage::WaitingLlm> ||
                              std::is_same_v<S, runtime::events::turn_stage::Streaming> ||
                              std::is_same_v<S, runtime::events::turn_stage::Tools>) {
                  // Iteration 0 counts as turn 1. The maximum keeps the count from falling: after
                  // iteration 2 has given 3, a stage of iteration 1 leaves it at 3. The value is
                  // widened before the addition, so the sum is made in 64 bits.
                  run().turns = std::max<std::uint64_t>(run().turns, std::uint64_t{stage.iteration} + 1);
                }
              },
              e.stage);
        } else if constexpr (std::is_same_v<T, ev::TurnCompleted>) {
          HeadlessRunRecord& r = run();
          // The completion has the last word on the outcome, replacing what stream or message
          // errors set before.
          r.outcome = outcome_of(e.outcome);
          // At most one of closing_stream_error and completed_outcome gets set, because both are
          // written only while the stream is still open.
          if (!r.stream_closed) {
            r.stream_closed = true;
            if (r.standing_stream_error)
              r.closing_stream_error = r.standing_stream_error;
            else
              r.completed_outcome = e.outcome;
          }
          // The totals are the event's own and replace the stored ones; they are not summed here.
          // A missing cost becomes 0.0.
          r.input_tokens = e.total_input_tokens;
          r.output_tokens = e.total_output_tokens;
          r.cache_creation_input_tokens = e.total_cache_creation_input_tokens;
          r.cache_read_input_tokens = e.total_cache_read_input_tokens;
          r.cost_usd = e.total_cost_usd.value_or(0.0);
          r.permission_denials = e.permission_denial_count;
          // After completion a failure is visible in the outcome and in closing_stream_error, no
          // longer in error.
          r.error.reset();
        }
      },
      envelope.event);
}

void HeadlessEventSink::reset_run(const std::string& run_id) {
  std::lock_guard lock(mutex_);
  // Inserts the record or overwrites one already open under this id, dropping what it had
  // gathered.
  runs_[run_id] = HeadlessRunRecord{};
}

HeadlessRunRecord HeadlessEventSink::read_run(const std::string& run_id) const {
  std::lock_guard lock(mutex_);
  auto it = runs_.find(run_id);
  // An unknown id and an opened run without events both give an empty record, so callers cannot
  // tell them apart.
  return it == runs_.end() ? HeadlessRunRecord{} : it->second;
}

void HeadlessEventSink::forget_run(const std::string& run_id) {
  std::lock_guard lock(mutex_);
  runs_.erase(run_id);
}

}  // namespace tarvo::agent_runtime
