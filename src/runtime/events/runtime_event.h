#pragma once
// Everything that happens while a chat request runs, as one closed set of events, and the envelope that
// says which conversation and run an event belongs to. In-memory values only: their outside form is the UI
// event that project_runtime_event makes of them.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/events/turn_stage.h"
#include "runtime/events/pending_item.h"
#include "runtime/run/permission_mode.h"
#include "storage/file_store/stored_message.h"

namespace tarvo::runtime::events {

// Why a model stream was abandoned and restarted.
enum class StreamResetReason : std::uint8_t {
  UpstreamBusy = 0,
  RateLimited = 1,
  NetworkFlap = 2,
  FallbackToNonStream = 3,
  InvalidToolCall = 4,
};
std::string_view stream_reset_reason_text(StreamResetReason reason);

// Where a permission answer is remembered.
enum class PermissionDestination : std::uint8_t { Session = 0, Workspace = 1, User = 2 };
// The byte of an absent destination in the one-byte optional form.
inline constexpr std::uint8_t kPermissionDestinationAbsent = 3;
std::string_view permission_destination_text(PermissionDestination destination);
std::uint8_t permission_destination_byte(std::optional<PermissionDestination> destination);
// The destination of a byte of the optional form; none for 3 and every byte it does not name.
std::optional<PermissionDestination> permission_destination_from_byte(std::uint8_t byte);

std::string_view permission_mode_text(run::PermissionMode mode);

// How a turn ended.
namespace turn_outcome {
struct Success {
  bool operator==(const Success&) const = default;
};
struct Cancelled {
  bool operator==(const Cancelled&) const = default;
};
struct MaxIterationsReached {
  std::uint64_t iterations = 0;
  bool operator==(const MaxIterationsReached&) const = default;
};
struct BudgetExceeded {
  std::string reason;
  double total_cost_usd = 0;
  bool operator==(const BudgetExceeded&) const = default;
};
struct ExecutionError {
  std::string message;
  bool operator==(const ExecutionError&) const = default;
};
}  // namespace turn_outcome
using TurnOutcome =
    std::variant<turn_outcome::Success, turn_outcome::Cancelled, turn_outcome::MaxIterationsReached,
                 turn_outcome::BudgetExceeded, turn_outcome::ExecutionError>;

namespace event {

struct RunStarted {
  bool operator==(const RunStarted&) const = default;
};
struct TurnStarted {
  bool operator==(const TurnStarted&) const = default;
};
struct TextDelta {
  std::string delta{};
  bool operator==(const TextDelta&) const = default;
};
struct ThinkingDelta {
  std::string delta{};
  bool operator==(const ThinkingDelta&) const = default;
};
struct StreamDone {
  bool operator==(const StreamDone&) const = default;
};
struct StreamRetryReset {
  StreamResetReason reason = StreamResetReason::UpstreamBusy;
  // The how-manyth retry of the model step this is (1 for the first), counting the gateway's own retries
  // of a refused request as well as the step's restarts.
  std::uint32_t attempt = 0;
  bool operator==(const StreamRetryReset&) const = default;
};
struct StreamNotice {
  std::string level{};
  std::string message{};
  std::optional<std::string> code{};
  std::optional<nlohmann::json> from_route{};
  std::optional<nlohmann::json> to_route{};
  bool operator==(const StreamNotice&) const = default;
};
struct StreamError {
  std::string error{};
  std::optional<std::string> raw_error{};
  std::optional<std::string> code{};
  std::optional<std::string> handling{};
  std::optional<std::string> request_phase{};
  std::optional<std::vector<nlohmann::json>> alternatives{};
  std::optional<nlohmann::json> current_route{};
  std::optional<bool> retryable{};
  bool operator==(const StreamError&) const = default;
};
struct ToolExecuting {
  std::string tool_call_id{};
  std::string tool_name{};
  nlohmann::json input{};
  bool operator==(const ToolExecuting&) const = default;
};
struct ToolCompleted {
  std::optional<std::uint64_t> duration_ms{};
  std::string tool_call_id{};
  std::string tool_name{};
  std::string content{};
  std::string message_id{};  // the id under which the result is shown as a message
  bool is_error = false;
  bool operator==(const ToolCompleted&) const = default;
};
struct ToolProgress {
  std::string tool_call_id{};
  std::string stdout_tail{};
  std::uint64_t total_bytes = 0;
  bool operator==(const ToolProgress&) const = default;
};
struct PermissionAsk {
  std::string tool_call_id{};
  std::string tool_name{};
  std::string message{};
  std::vector<std::string> suggestions{};
  std::vector<PermissionDestination> remember_options{};
  std::optional<PermissionDestination> default_destination{};
  run::PermissionMode mode = run::PermissionMode::Default;
  // The folder a remembered approval grants (from the ask's path scope), shown beside that choice.
  std::optional<std::string> granted_directory{};
  bool operator==(const PermissionAsk&) const = default;
};
struct PermissionResolved {
  std::string tool_call_id{};
  bool operator==(const PermissionResolved&) const = default;
};
struct InteractionRequired {
  std::string interaction_id{};
  std::string tool_call_id{};
  std::string tool_name{};
  nlohmann::json payload{};
  bool operator==(const InteractionRequired&) const = default;
};
struct InteractionResolved {
  std::string interaction_id{};
  bool operator==(const InteractionResolved&) const = default;
};
struct AgentIdle {
  std::string agent_id{};
  bool is_child = false;
  bool operator==(const AgentIdle&) const = default;
};
struct LeadHasPendingMessages {
  std::string agent_id{};
  bool operator==(const LeadHasPendingMessages&) const = default;
};
struct TaskStatusChanged {
  std::string task_id{};
  std::string status{};
  std::string subject{};
  std::optional<std::string> active_form{};
  std::optional<std::string> owner{};
  bool operator==(const TaskStatusChanged&) const = default;
};
struct StopPreventedContinuation {
  std::optional<std::string> reason{};
  bool operator==(const StopPreventedContinuation&) const = default;
};
struct PermissionRequestsOrphaned {
  std::uint64_t count = 0;
  bool operator==(const PermissionRequestsOrphaned&) const = default;
};
struct MessagePersisted {
  std::string message_id{};
  std::string role{};
  nlohmann::json content{};
  std::optional<std::string> client_message_id{};
  std::optional<std::vector<nlohmann::json>> tool_calls{};
  std::optional<storage::file_store::MessageError> error{};
  bool operator==(const MessagePersisted&) const = default;
};
struct ConversationTitleUpdated {
  std::string title{};
  bool operator==(const ConversationTitleUpdated&) const = default;
};
struct PendingSnapshot {
  std::vector<PendingItem> items{};
  bool operator==(const PendingSnapshot&) const = default;
};
struct PendingQueued {
  PendingItem item;
  bool operator==(const PendingQueued&) const = default;
};
struct PendingDrained {
  std::vector<std::string> drained_ids{};
  bool operator==(const PendingDrained&) const = default;
};
struct PendingRemoved {
  std::string item_id{};
  bool operator==(const PendingRemoved&) const = default;
};
struct TurnCompleted {
  std::optional<double> total_cost_usd{};
  TurnOutcome outcome = turn_outcome::Success{};
  std::uint64_t total_input_tokens = 0;
  std::uint64_t total_output_tokens = 0;
  std::uint64_t total_cache_creation_input_tokens = 0;
  std::uint64_t total_cache_read_input_tokens = 0;
  std::uint64_t permission_denial_count = 0;
  bool operator==(const TurnCompleted&) const = default;
};
struct RunCancelled {
  bool operator==(const RunCancelled&) const = default;
};
struct CompactCompleted {
  std::string conversation_id{};
  std::string boundary_id{};
  std::string trigger{};
  std::string created_at{};
  std::optional<std::string> tail_message_id{};
  std::uint64_t pre_tokens = 0;
  std::uint64_t post_tokens = 0;
  std::uint64_t messages_summarized = 0;
  bool operator==(const CompactCompleted&) const = default;
};
struct TurnStageChanged {
  TurnStage stage;
  std::uint64_t stage_started_at_ms = 0;
  bool operator==(const TurnStageChanged&) const = default;
};
struct TurnHeartbeat {
  std::uint64_t stage_elapsed_ms = 0;
  std::uint64_t turn_elapsed_ms = 0;
  bool operator==(const TurnHeartbeat&) const = default;
};

}  // namespace event

// The 31 runtime events, in their declared order.
using RuntimeEvent =
    std::variant<event::RunStarted, event::TurnStarted, event::TextDelta, event::ThinkingDelta,
                 event::StreamDone, event::StreamRetryReset, event::StreamNotice, event::StreamError,
                 event::ToolExecuting, event::ToolCompleted, event::ToolProgress, event::PermissionAsk,
                 event::PermissionResolved, event::InteractionRequired, event::InteractionResolved,
                 event::AgentIdle, event::LeadHasPendingMessages, event::TaskStatusChanged,
                 event::StopPreventedContinuation, event::PermissionRequestsOrphaned, event::MessagePersisted,
                 event::ConversationTitleUpdated, event::PendingSnapshot, event::PendingQueued,
                 event::PendingDrained, event::PendingRemoved, event::TurnCompleted, event::RunCancelled,
                 event::CompactCompleted, event::TurnStageChanged, event::TurnHeartbeat>;
static_assert(std::variant_size_v<RuntimeEvent> == 31);

struct RuntimeEventEnvelope {
  std::string conversation_id;
  std::string run_id;
  std::optional<std::string> agent_id;      // only for AgentIdle and LeadHasPendingMessages
  std::optional<std::string> tool_call_id;  // only for the tool, permission and interaction-required events
  RuntimeEvent event;
  bool operator==(const RuntimeEventEnvelope&) const = default;
};

// The envelope of `event`, its agent and tool-call ids taken from the event itself.
RuntimeEventEnvelope build_runtime_event_envelope(std::string conversation_id, std::string run_id,
                                                  RuntimeEvent event);

}  // namespace tarvo::runtime::events
