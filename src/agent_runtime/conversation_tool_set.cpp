/*
 * Assembles the services a conversation's tools are built from. conversation_tool_build fills one
 * context from the chat runtime, copies it part-way for the workers, then finishes the lead's own.
 * The copy goes to agent_service, which packs it into the sub-agent and teammate runs along with
 * the context those workers start from. The two contexts share the service objects set before the
 * copy, so a change to one of those objects is seen on both sides.
 */
#include "agent_runtime/conversation_tool_set.h"

#include <utility>

#include "llm/gateway.h"
#include "llm/gateway_auth.h"
#include "runtime/agent/agent_runtime_services.h"
#include "runtime/agent/agent_stores.h"
#include "runtime/worker/subagent_worker.h"
#include "runtime/worker/teammate_worker.h"
#include "runtime/tools/builtin/agent/agent_service.h"
#include "runtime/tools/shell/shell_task_finish.h"
#include "server/turn_host/chat_runtime.h"
#include "server/turn_host/model_settings.h"
#include "server/turn_host/skill_refresher.h"
#include "storage/current_user_storage.h"
#include "storage/file_manager.h"

namespace tarvo::agent_runtime {

namespace registry = runtime::registry;
namespace spawn = runtime::tools::builtin::agent;

namespace {

// The Agent tool's service: the context its workers start from and the two worker runs.
std::shared_ptr<spawn::SpawnAgentService> agent_service(
    const ConversationToolInputs& inputs, const runtime::tools::ToolBuildContext& worker_build) {
  const server::turn_host::ChatRuntime& chat = *inputs.chat_runtime;
  const auto& agents = inputs.agent_services;
  // A null result leaves the lead's agent_service empty. The check also guards the code below,
  // which dereferences the gateway and the agent services without asking again.
  if (!chat.gateway || !chat.tool_registry || !agents || !agents->agent_registry) return nullptr;
  auto service = std::make_shared<spawn::SpawnAgentService>();
  runtime::agent::WorkerRunContext& base = service->base;
  base.tool_registry = chat.tool_registry;
  // The workers' own gateway object over the same login and run registry.
  base.gateway = std::make_shared<llm::LlmGateway>(*chat.gateway);
  auto settings = std::make_shared<runtime::agent::WorkerAppSettings>();
  // When no settings can be resolved, account keeps its default value and the service is still
  // built.
  if (auto current = server::turn_host::resolve_app_settings(chat)) settings->account = *current;
  base.app_settings = std::move(settings);
  auto teams = std::make_shared<runtime::agent::TeamServices>();
  teams->team_registry = agents->team_registry;
  teams->agent_names = agents->agent_names;
  teams->inbox_registry = agents->inbox_registry;
  teams->lead_idle_supervisor = agents->lead_idle_supervisor;
  teams->cancellation_registry = agents->cancellation_registry;
  base.team_services = std::move(teams);
  // The inputs are only borrowed for this call, so the workers get a bus object of their own that
  // lives as long as they hold it.
  base.event_sink = std::make_shared<const runtime::events::EventBus>(inputs.bus);
  base.worker_tasks = agents->worker_tasks;
  // For /work/site the binding gets "site" as its first member and the full path as its second.
  // Without a workspace the base context has no binding at all.
  if (!inputs.workspace.empty())
    base.workspace = runtime::agent::WorkspaceBinding{inputs.workspace.filename().string(), inputs.workspace, 0, ""};
  base.conversation_id = inputs.conversation_id;
  service->agents = agents->agent_registry;
  service->user_scope = chat.user_storage;
  // Both worker runs are given the reduced context, whose agent_service is still null at this
  // point.
  service->worker = runtime::worker::make_subagent_worker(
      runtime::worker::SubagentWorkerServices{agents->agent_stores, worker_build, nullptr});
  runtime::worker::TeammateWorkerServices teammate;
  teammate.tool_build = worker_build;
  teammate.lead_idle = agents->lead_idle_supervisor;
  service->teammate_worker = runtime::worker::make_teammate_worker(std::move(teammate));
  return service;
}

}  // namespace

runtime::tools::ToolBuildContext conversation_tool_build(const ConversationToolInputs& inputs) {
  runtime::tools::ToolBuildContext build;
  // Without a chat runtime the context goes back default-built, without even the workspace root.
  if (!inputs.chat_runtime) return build;
  const server::turn_host::ChatRuntime& chat = *inputs.chat_runtime;
  build.workspace_root = inputs.workspace;
  build.image_text = inputs.conversation_id;
  build.agenda_text = inputs.employee_id;
  build.user_root_provider = chat.user_storage;
  auto images = std::make_shared<runtime::tools::ImageService>();
  images->file_store = inputs.active_store;
  images->file_manager = chat.file_manager;
  build.image_service = std::move(images);
  // The cloud calls of the turn's tools go under the keys its model calls use: those of the account the
  // conversation belongs to, which fail once that account is no longer signed in.
  if (chat.gateway && chat.gateway->auth) build.cloud = chat.gateway->auth;
  else if (chat.auth) build.cloud = llm::auth_session_keys(chat.auth);
  build.skill_index = chat.skill_registry;
  build.skill_refresher = chat.skill_refresher;
  build.execution_service = std::make_shared<runtime::tools::ExecutionService>();
  if (const auto& agents = inputs.agent_services) {
    auto background = std::make_shared<runtime::tools::shell::BackgroundTaskServices>();
    background->task_store = agents->background_tasks;
    background->notifications = agents->task_notifications;
    build.background_tasks = std::move(background);
    if (agents->agent_stores) build.invocation_service = agents->agent_stores->invocations;
  }

  // The position of this copy decides what workers receive: whatever is set above it reaches them,
  // whatever is set below it belongs to the lead alone. Moving an assignment across this line
  // changes the workers' tools.
  runtime::tools::ToolBuildContext worker_build = build;
  // Workers take the registry from the base context in agent_service instead.
  worker_build.tool_registry = nullptr;
  build.tool_registry = chat.tool_registry;
  build.user_storage = chat.skill_enablement;
  build.marketplace_install = inputs.marketplace_install;
  build.agent_service = agent_service(inputs, worker_build);
  return build;
}

}  // namespace tarvo::agent_runtime
