#pragma once
// A teammate: one long-lived task per member of a team. It writes its metadata file and team reminder,
// waits on its inbox, answers every message with one turn of its own model loop (or the stub turn when it
// has no model engine), reports that it is alive, and removes itself from the team and the registries
// when it is stopped or its inbox closes.
//
//   SpawnAgentService service;
//   service.teammate_worker = make_teammate_worker(TeammateWorkerServices{tool_build});
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/async/clock.h"
#include "common/async/task_fwd.h"
#include "llm/model_request.h"
#include "runtime/agent/inbox.h"
#include "runtime/worker/worker_mechanics.h"
#include "runtime/worker/runtime_tool_sets.h"
#include "runtime/agent/spawn_launcher.h"
#include "runtime/tools/builtin/team/structured_message.h"
#include "runtime/tools/shell/task_transcript.h"

namespace tarvo::runtime::worker {

inline constexpr std::chrono::seconds kTeammateHeartbeat{60};

struct TeammateWorkerServices {
  // The services each turn's tool set is built from; its tool registry is the engine's.
  runtime::tools::ToolBuildContext tool_build;
  std::shared_ptr<WorkerProgressSink> progress;
  // The shared services' inbox registry and lead supervisor, used where the teammate's wiring has none.
  std::shared_ptr<agent::InboxRegistry> inbox_registry;
  std::shared_ptr<runtime::agent::LeadIdleSupervisor> lead_idle;
  async::Clock* clock = &async::system_clock();  // the heartbeat's
};

agent::TeammateWorkerFn make_teammate_worker(TeammateWorkerServices services);

async::Task<void> run_teammate_worker(agent::TeammateRunArgs args,
                                      std::shared_ptr<const TeammateWorkerServices> services);

// One teammate turn over `history` (which it extends); the stub turn when the args carry no engine.
async::Task<void> teammate_real_turn(std::shared_ptr<const agent::TeammateRunArgs> args,
                                     std::shared_ptr<const TeammateWorkerServices> services, agent::InboxMessage message,
                                     std::shared_ptr<std::vector<llm::ChatMessage>> history);

// The turn's input text for a message.
std::string render_inbox_message(const tools::builtin::team::StructuredMessage& message);

// The first entry of every teammate's history.
std::string teammate_team_reminder(const std::string& team_name, const std::string& agent_name,
                                   const std::filesystem::path& config_path,
                                   const std::filesystem::path& tasks_dir);

// The metadata file's text (two-space indent, keys in their fixed order).
std::string transcript_meta_json(const agent::AgentTranscriptMeta& meta);

std::string sender_display_name(const agent::InboxSender& sender);
tools::shell::TranscriptLine user_transcript_line(std::string content, std::string from);
tools::shell::TranscriptLine transcript_line_from_message(const llm::ChatMessage& message);

}  // namespace tarvo::runtime::worker
