#pragma once
// One chat turn: from the user's message to the stored, announced final answer, through a bounded loop of
// model steps and tool rounds. The session runtime builds one driver per turn and awaits run_chat_turn.
// Every side effect goes through the host (chat_turn_host.h), every event through the driver's bus.
//
//   auto driver = std::make_shared<RuntimeChatTurnDriver>();
//   driver->bus = session_bus;
//   Result<TurnReport> r = co_await run_chat_turn(driver, host, request);
//
// The result is success for every turn that reaches its end, whatever its outcome (the outcome also goes
// out in "turn:completed"); an error only when the turn stopped on a failed host operation, an incomplete
// persistence batch or a failed event, or after a model failure whose error reply it stored.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/async/task_fwd.h"
#include "common/result.h"
#include "llm/compact_summary_client.h"
#include "runtime/chat/chat_turn_host.h"
#include "runtime/events/event_bus.h"
#include "runtime/events/runtime_event.h"
#include "runtime/query_engine/query_engine.h"

namespace tarvo::runtime::agent {
class LeadIdleSupervisor;
class TaskNotificationQueue;
}  // namespace tarvo::runtime::agent
namespace tarvo::runtime::permissions {
class PendingPermissionRequestStore;
}

namespace tarvo::runtime {
namespace agent { class TeamRegistry; struct AgentNameRegistry; }
namespace run { class InteractionControlPlane; }
}  // namespace tarvo::runtime

namespace tarvo::runtime::chat {

inline constexpr std::uint64_t kDefaultMaxIterations = 120;
inline constexpr std::uint64_t kDefaultTokenBudget = 32768;
inline constexpr std::uint64_t kStepValue = 90;

// The driver's token totals, shared with whoever reports usage across turns.
struct UsageTotals {
  std::mutex mutex;
  TokenUsage totals;
};

// Which tool calls of a conversation are running now, with whether each follows the turn's cancellation.
struct RunningToolCallRegistry {
  struct Entry {
    std::vector<bool> follows_turn_cancel;
    std::uint64_t registration = 0;
  };
  std::mutex mutex;
  std::map<std::string, Entry> entries;
  std::uint64_t registrations = 0;
};

class RuntimeChatTurnDriver {
 public:
  events::EventBus bus;
  std::optional<double> cost_budget_usd;
  std::optional<double> price_per_1k_tokens;
  std::shared_ptr<UsageTotals> usage = std::make_shared<UsageTotals>();
  std::shared_ptr<query_engine::PermissionDenials> permission_denials = std::make_shared<query_engine::PermissionDenials>();
  // The conversation's persisted stage file; none keeps stages in memory and on the bus only.
  std::function<std::optional<std::filesystem::path>(const std::string& conversation_id)> turn_stage_store;
  // Team services: lead marking runs only when the supervisor and the name registry are both present.
  std::shared_ptr<agent::LeadIdleSupervisor> lead_idle;
  std::shared_ptr<agent::TeamRegistry> team_registry;
  std::shared_ptr<agent::AgentNameRegistry> agent_names;
  // The teammates' messages to the lead reach its turns through these inboxes; none: no peer messages.
  std::shared_ptr<agent::InboxRegistry> inboxes;
  std::shared_ptr<permissions::PendingPermissionRequestStore> permission_control_plane;
  std::shared_ptr<run::InteractionControlPlane> interaction_control_plane;
  // Gives up the run's slot while the turn waits for the user; none keeps the slot.
  std::shared_ptr<RunSuspensionControl> run_suspension;
  // Where background tasks and sub-agents leave their reports; none: the turns see no notifications.
  std::shared_ptr<agent::TaskNotificationQueue> task_notifications;
  std::shared_ptr<llm::CompactSummaryClient> compact_client;
  // The run's tool engine; without one the turn builds a bare engine (no dispatcher: every call fails).
  std::shared_ptr<query_engine::QueryEngine> query_engine;
  std::shared_ptr<RunningToolCallRegistry> running_tool_calls;

  RuntimeChatTurnDriver& with_compact_client(std::shared_ptr<llm::CompactSummaryClient> client) {
    compact_client = std::move(client);
    return *this;
  }
};

// What a finished turn reports besides its events.
struct TurnReport {
  events::TurnOutcome outcome = events::turn_outcome::Success{};
  std::uint64_t iterations = 0;
  std::string final_text;
  std::string final_message_id;
};

async::Task<Result<TurnReport>> run_chat_turn(std::shared_ptr<RuntimeChatTurnDriver> driver,
                                              std::shared_ptr<ChatRuntimeHost> host, TurnRequest request);

// ((input + output) + 1.25 x cache creation + 0.1 x cache read) / 1000 x price, from the driver's totals;
// 0 without a price.
double estimated_cost_usd(const RuntimeChatTurnDriver& driver);

// Writes one milestone to logs/metrics.jsonl under the registered data home; nothing without one.
void emit_turn_diagnostic(std::string_view event, const std::string& conversation_id,
                          const std::string& run_id, std::optional<bool> ok, std::optional<std::string> error,
                          std::optional<nlohmann::json> payload);

}  // namespace tarvo::runtime::chat
