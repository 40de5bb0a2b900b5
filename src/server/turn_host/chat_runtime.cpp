/*
 * Builds the state that the chat turns of one runtime work on, and the services each turn starts
 * from. The root store is checked and the write queue started first, then the inputs are moved
 * into the new runtime, with defaults filled in for several absent ones. The order matters because
 * later members are built from earlier ones: the run suspension takes the gateway, the skill
 * refresher takes the registry, and the turn services take a copy of the state. That copy shares
 * the handles set by then, so the host works on the same queue and registries as the runtime.
 */
#include "server/turn_host/chat_runtime.h"

#include "common/async/task.h"
#include "llm/compact_summary_client.h"
#include "llm/gateway.h"
#include "plugin/skill/registry.h"
#include "common/async/run_blocking.h"
#include "logging/logging.h"
#include "runtime/session/agents_md.h"
#include "runtime/session/auto_title.h"
#include "runtime/tools/file_state_cache.h"
#include "runtime/tools/tool_context.h"
#include "server/turn_host/chat_runtime_host.h"
#include "server/turn_host/host_state.h"
#include "server/turn_host/run_suspension.h"
#include "server/turn_host/skill_refresher.h"
#include "server/turn_host/turn_host_adapter.h"
#include "server/turn_host/turn_services.h"
#include "storage/crypto.h"
#include "storage/current_user_storage.h"
#include "storage/file_manager.h"
#include "storage/file_store/file_store.h"
#include "storage/message_write_queue.h"
#include "storage/user_message_sink.h"

#include <mutex>

namespace tarvo::server::turn_host {

namespace {
// Reads the file manager and the gateway from the runtime, the former without a check, so the
// caller has to set both first. The host and the turn host adapter receive the same copied state.
std::shared_ptr<const ChatTurnServices> make_turn_services(
    const ChatRuntime& runtime, std::shared_ptr<const runtime::agent::AgentRuntimeServices> agents) {
  auto context = std::make_shared<runtime::tools::ToolExecutionContext>();
  auto files = std::make_shared<runtime::tools::DefaultFileOperations>();
  files->workspace_path = runtime.file_manager->workspace_root();
  context->file_operations = std::move(files);
  context->file_state_cache = std::make_shared<runtime::tools::FileStateCache>(kTurnFileStateCacheEntries);
  auto services = std::make_shared<ChatTurnServices>();
  // Over a copy made before the services exist, so the host holds no reference back to them.
  auto state = copy_chat_runtime_state(runtime);
  services->host = std::make_shared<ChatRuntimeHost>(state);
  services->turn_host = std::make_shared<ChatTurnHostAdapter>(state);
  services->tool_context = std::move(context);
  services->run_suspension = runtime.run_suspension;
  services->compact_summary = std::make_shared<llm::GatewayCompactSummaryClient>(runtime.gateway);
  services->agent_services = std::move(agents);
  return services;
}
}  // namespace

namespace {

// The workspace's AGENTS.md, read on the blocking pool. One cache lives as long as the runtime and its
// copies; the mutex keeps two turns of the same runtime from updating it at once.
AgentsMdLoader default_agents_md_loader() {
  struct Shared {
    std::mutex mutex;
    runtime::session::AgentsMdCache cache;
  };
  // The loader is kept in a std::function, which copies its closure. Holding the cache by shared
  // pointer makes those copies use one cache and one mutex.
  auto shared = std::make_shared<Shared>();
  return [shared](std::optional<std::filesystem::path> work_folder)
             -> async::Task<std::vector<AgentsMdEntry>> {
    auto read = [shared, folder = std::move(work_folder)] {
      // Locked on the pool thread and released before the coroutine resumes, so the lock is not
      // held across a suspension.
      std::lock_guard lock(shared->mutex);
      return runtime::session::load_agents_md(folder, shared->cache);
    };
    Result<std::vector<runtime::session::AgentsMdEntry>> found = co_await async::run_blocking(std::move(read));
    std::vector<AgentsMdEntry> out;
    if (!found) {
      // The reader never fails; only a blocking pool that is shutting down lands here.
      TLOG_WARN("chat_runtime", "agents_md unavailable: {}", found.error().message());
      co_return out;
    }
    out.reserve(found->size());
    for (auto& e : *found) out.push_back(AgentsMdEntry{e.path.string(), std::move(e.text)});
    co_return out;
  };
}

}  // namespace

Result<std::shared_ptr<ChatRuntime>> build_chat_runtime(ChatRuntimeInputs inputs) {
  if (!inputs.root_store) return fail("chat runtime needs a root conversation store");
  // The store the worker writes through, then the 128-place queue and its worker thread.
  auto sink = std::make_shared<storage::UserMessageSink>(inputs.user_storage, inputs.root_store);
  // The sink was given both stores while the inputs still held them; made after the moves below,
  // it would get null handles.
  auto queue = storage::MessageWriteQueue::start(std::move(sink));
  if (!queue) return fail(queue.error());
  auto runtime = std::make_shared<ChatRuntime>();
  runtime->user_storage = std::move(inputs.user_storage);
  runtime->root_store = std::move(inputs.root_store);
  runtime->message_write_queue = std::move(*queue);
  runtime->master_key = std::move(inputs.master_key);
  runtime->model_override = std::move(inputs.model_override);
  runtime->gateway = inputs.gateway ? std::move(inputs.gateway) : std::make_shared<const llm::LlmGateway>();
  // The clock is a plain pointer the runtime does not own, so it has to outlive the runtime and
  // its copies. Null falls back to the system clock.
  runtime->clock = inputs.clock ? inputs.clock : &async::system_clock();
  runtime->meta_reader = std::move(inputs.meta_reader);
  runtime->default_max_iterations = inputs.default_max_iterations;
  runtime->system_prompt_override = std::move(inputs.system_prompt_override);
  runtime->run_suspension = std::make_shared<RunSuspension>(runtime->gateway);
  runtime->employee_overrides = std::make_shared<EmployeeOverridesHandle>();
  runtime->auth = std::move(inputs.auth);
  runtime->beta_build = inputs.beta_build;
  // The fallback asks the runtime for the root store because the input has already been moved
  // from. A store rooted at "data" gives "data/workspace".
  runtime->file_manager =
      inputs.file_manager ? std::move(inputs.file_manager)
                          : std::make_shared<storage::FileManager>(runtime->root_store->root() / "workspace");
  runtime->skill_registry = inputs.skill_registry ? std::move(inputs.skill_registry)
                                                  : std::make_shared<plugin::skill::SkillRegistry>();
  // Built once the registry is settled, so it serves the same object the runtime holds, including
  // an empty one made as the fallback.
  runtime->skill_refresher = std::make_shared<RuntimeSkillRegistryRefresher>(
      std::nullopt, runtime->skill_registry, runtime->user_storage);
  runtime->skill_enablement = std::move(inputs.skill_enablement);
  runtime->tool_registry = std::move(inputs.tool_registry);
  runtime->agent_registry = std::move(inputs.agent_registry);
  runtime->managed_runtime = std::move(inputs.managed_runtime);
  runtime->agents_md_loader =
      inputs.agents_md_loader ? std::move(inputs.agents_md_loader) : default_agents_md_loader();
  // The set is shared with the host's copy of the state, so it exists before the turn services.
  runtime->auto_titles = std::make_shared<AutoTitleSet>();
  runtime->turn_services = make_turn_services(*runtime, std::move(inputs.agent_services));
  runtime->permission_store = std::move(inputs.permission_store);
  return runtime;
}

// Copies member by member: the objects behind the handles stay common to both, while a handle
// replaced later in one copy is not replaced in the other.
std::shared_ptr<ChatRuntime> copy_chat_runtime_state(const ChatRuntime& state) {
  return std::make_shared<ChatRuntime>(state);
}

}  // namespace tarvo::server::turn_host
