#pragma once
// The event sink of a conversation's agent runtime: every runtime event on the runtime's bus is forwarded,
// projected into its named UI event, to the caller's callback, and recorded for headless runs (streamed
// text, tool calls, a transcript of stream messages, the final answer, the outcome and the totals).
//
// Records are kept per run id of the envelopes, so two runs on one runtime never mix their answers: a
// headless run opens its record (reset_run) before it starts, reads it afterwards and forgets it; events
// of runs without an open record are only forwarded.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent_runtime/agent_runtime_bootstrap.h"
#include "runtime/events/event_bus.h"
#include "runtime/events/runtime_event.h"
#include "storage/file_store/stored_message.h"

namespace tarvo::agent_runtime {

struct HeadlessToolCall {
  std::optional<std::uint64_t> duration_ms;
  std::string id;
  std::string name;
  std::optional<std::string> result;
  std::optional<nlohmann::json> input;
  std::optional<bool> is_error;  // unset while the call runs
  bool operator==(const HeadlessToolCall&) const = default;
};

namespace headless_outcome {
struct Success {
  bool operator==(const Success&) const = default;
};
struct Cancelled {
  bool operator==(const Cancelled&) const = default;
};
struct MaxIterations {
  bool operator==(const MaxIterations&) const = default;
};
struct BudgetExceeded {
  std::string text;
  bool operator==(const BudgetExceeded&) const = default;
};
struct ExecutionError {
  std::string text;
  bool operator==(const ExecutionError&) const = default;
};
}  // namespace headless_outcome
using HeadlessRunOutcome = std::variant<headless_outcome::Success, headless_outcome::Cancelled, headless_outcome::MaxIterations,
                                   headless_outcome::BudgetExceeded, headless_outcome::ExecutionError>;

struct HeadlessRunRecord {
  std::string streamed_text;
  std::vector<HeadlessToolCall> tool_calls;
  std::vector<nlohmann::json> messages;  // stream messages, in the order appended
  std::optional<std::string> final_text;
  std::optional<std::string> model;
  std::optional<std::string> error;
  std::optional<HeadlessRunOutcome> outcome;
  std::uint64_t turns = 0;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cache_creation_input_tokens = 0;
  std::uint64_t cache_read_input_tokens = 0;
  double cost_usd = 0;
  std::uint64_t permission_denials = 0;
  // How the run's stream closed, as its page saw it: the first stream that closed on an error (an error
  // then a stream end, or an error still standing when the turn completed) wins, else the turn's completion.
  std::optional<std::string> standing_stream_error;  // the last error not yet closed
  bool stream_closed = false;
  std::optional<std::string> closing_stream_error;
  std::optional<runtime::events::TurnOutcome> completed_outcome;
};

class HeadlessEventSink final : public runtime::events::RuntimeEventSink {
 public:
  explicit HeadlessEventSink(std::shared_ptr<const UiEventCallback> ui_events = nullptr);

  // Never fails and never suspends.
  async::Task<Status> handle(std::shared_ptr<const runtime::events::RuntimeEventEnvelope> envelope) override;
  // The same, for callers outside a coroutine.
  void apply(const runtime::events::RuntimeEventEnvelope& envelope);

  // Before a headless run: opens its record, empty.
  void reset_run(const std::string& run_id);
  // After it: a copy of its record (empty when nothing arrived for it).
  HeadlessRunRecord read_run(const std::string& run_id) const;
  // Drops a finished run's record.
  void forget_run(const std::string& run_id);

 private:
  void record(const runtime::events::RuntimeEventEnvelope& envelope);

  std::shared_ptr<const UiEventCallback> ui_events_;
  mutable std::mutex mutex_;
  std::map<std::string, HeadlessRunRecord> runs_;
};

// The error's raw text when it is not blank after trimming (kept untrimmed), else its message.
std::string message_error_text(const storage::file_store::MessageError& error);
// The first non-blank model name (trimmed) of an object content's thinking blocks.
std::optional<std::string> thinking_block_model_name(const nlohmann::json& content);
// The tool-use blocks of a message's tool calls: object elements with a non-empty string id ("id", or
// "toolCallId" only when "id" is absent) and a non-empty string "name".
nlohmann::json tool_use_blocks(const std::vector<nlohmann::json>& tool_calls);

}  // namespace tarvo::agent_runtime
