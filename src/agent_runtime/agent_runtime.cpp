/*
 * Assembles the runtime in one coroutine: preparation, permissions, skills and the conversation's
 * authorization come first, then the chat runtime, the session and the tool list are built from
 * their results. The runtime object is filled in as the steps go and handed out only at the end,
 * so a caller gets either the finished object or an error. Disk work runs through run_blocking in
 * lambdas that own copies of what they use. The order matters, since the session needs the chat
 * runtime and the tool list needs the chat runtime's skill registry.
 */
#include "agent_runtime/agent_runtime.h"

#include <chrono>
#include <optional>

#include "agent_runtime/agent_runtime_assembly.h"
#include "agent_runtime/agent_runtime_session.h"
#include "agent_runtime/headless_event_sink.h"
#include "common/async/run_blocking.h"
#include "common/async/task.h"
#include "common/program_version.h"
#include "llm/model_request.h"
#include "plugin/skill/registry.h"
#include "runtime/chat/tool_schema.h"
#include "server/turn_host/chat_runtime.h"
#include "server/turn_host/conversation_lookups.h"
#include "storage/file_manager.h"
#include "storage/file_store/conversation_meta_reader.h"

namespace tarvo::agent_runtime {

// The request is taken by value, so it lives in the coroutine's frame and stays readable after
// each suspension.
async::Task<Result<std::shared_ptr<AgentRuntime>>> bootstrap_agent_runtime(AgentRuntimeRequest request) {
  auto prepared = co_await prepare_agent_runtime(request);
  if (!prepared) co_return tl::unexpected(prepared.error());
  // A reference into the frame's own result: good for this coroutine, but work sent to the
  // blocking pool captures a copy instead.
  const PreparedAgentRuntime& p = *prepared;

  auto file_manager = std::make_shared<storage::FileManager>(p.primary_workspace);

  auto permission_store = build_runtime_permission_store(p);
  // The same store is later given to the chat runtime and the session, so all of them consult one
  // object.
  if (request.tool_registry) co_await install_permission_store(request.tool_registry, permission_store);

  // Scanning the skill folders resolves their paths on disk.
  auto scan_skills = [prepared_copy = p] { return load_runtime_skills(prepared_copy); };
  auto scanned = co_await async::run_blocking(std::move(scan_skills));
  if (!scanned) co_return tl::unexpected(scanned.error());
  auto skills = std::move(*scanned);

  // It rewrites conv.json and the index (fsync, the store's writer mutex): work for the blocking pool, never
  // for an I/O thread, where it would hold up every socket and turn sharing that thread. The copy of the
  // preparation keeps the work's inputs alive should this task be aborted meanwhile.
  auto authorize = [prepared_copy = p, conversation_id = request.conversation_id] {
    return authorize_agent_runtime_conversation(prepared_copy, conversation_id, std::chrono::system_clock::now());
  };
  // Awaited before anything is assembled: a refused conversation gets no chat runtime, and the
  // reader and workspace used below come from this result.
  auto conversation = co_await async::run_blocking(std::move(authorize));
  if (!conversation) co_return tl::unexpected(conversation.error());

  auto out = std::make_shared<AgentRuntime>();
  out->model = runtime_model_name(p);

  out->event_sink = std::make_shared<HeadlessEventSink>(request.event_observer);
  // Subscribed before the session receives the bus, so the sink is already listening when a turn
  // first emits. The runtime's own pointer keeps the sink alive.
  runtime::events::subscribe_runtime_events(out->event_bus, out->event_sink);

  server::turn_host::ChatRuntimeInputs inputs;
  inputs.user_storage = p.user_storage;
  inputs.root_store = p.root_store;
  inputs.master_key = p.secure_storage;
  inputs.meta_reader = conversation->meta_reader;
  inputs.auth = request.auth_manager;
  inputs.beta_build = is_beta_version();
  inputs.file_manager = file_manager;
  inputs.skill_registry = skills;
  inputs.tool_registry = request.tool_registry;
  inputs.agent_services = request.agent_services;
  inputs.permission_store = permission_store;
  inputs.gateway = request.gateway;
  inputs.managed_runtime = managed_runtime_resolver(request.runtime_manager);
  // The inputs are moved away here; the permission store was copied into them because the session
  // still needs it.
  auto chat = server::turn_host::build_chat_runtime(std::move(inputs));
  if (!chat) co_return tl::unexpected(chat.error());
  out->chat_runtime = std::move(*chat);

  // Stays empty when the preparation yields no skill folders, and the session is then built
  // without install folders.
  std::optional<runtime::tools::MarketplaceInstallDirs> marketplace;
  if (auto folders = runtime_skill_folders(p))
    marketplace = runtime::tools::MarketplaceInstallDirs{folders->user_skills, folders->data_home_skills,
                                                         folders->data_home_tmp};
  // The braced values are matched by position, so their order must follow the parameter's fields.
  out->session = build_conversation_session(
      {out->chat_runtime, out->event_bus, permission_store, request.agent_services, conversation->meta_reader,
       p.active_store, request.conversation_id, std::filesystem::path(conversation->workspace.root_path),
       std::move(marketplace), request.employee_id});
  out->run_registry = request.run_registry;

  // The default folder may be created, and the workspace's skills are read from disk.
  struct FolderSkills {
    std::optional<server::turn_host::WorkFolder> folder;
    plugin::skill::SharedSkillRegistry snapshot;
  };
  auto folder_skills = [reader = conversation->meta_reader, conversation_id = request.conversation_id,
                        registry = out->chat_runtime->skill_registry] {
    FolderSkills found{server::turn_host::ensure_default_folder(reader.get(), conversation_id), registry};
    // Both are needed to load workspace skills. With no folder the snapshot stays the shared
    // registry; with no registry it stays null. Only this local pointer is replaced, so the chat
    // runtime keeps its own registry.
    if (found.folder && found.snapshot)
      found.snapshot = plugin::skill::load_skill_registry_snapshot(*found.snapshot, found.folder->path);
    return found;
  };
  auto found = co_await async::run_blocking(std::move(folder_skills));
  if (!found) co_return tl::unexpected(found.error());
  const std::optional<server::turn_host::WorkFolder> folder = std::move(found->folder);
  plugin::skill::SharedSkillRegistry snapshot = std::move(found->snapshot);

  // Without the shared registry there is nothing to offer (the web API always hands one in).
  if (out->chat_runtime->tool_registry) {
    runtime::chat::ToolSchemaServices services{out->chat_runtime->agent_registry,
                                               out->chat_runtime->skill_enablement};
    auto context = co_await runtime::chat::build_tool_desc_ctx(services);
    // The overrides read the context, so they are built before the next call moves it away.
    auto overrides = co_await runtime::chat::build_tool_desc_overrides(services, context, snapshot);
    auto defs = co_await runtime::chat::build_visible_tool_defs(
        std::nullopt, out->chat_runtime->tool_registry, std::move(context), std::move(overrides),
        folder.has_value());
    for (const auto& def : defs) out->visible_tools.push_back(def.name);
  }

  // The title model is left unset here, which selects the chat runtime's gateway.
  out->conversation_id = request.conversation_id;
  out->authorized_workspace = conversation->workspace;
  out->primary_workspace = p.primary_workspace;
  out->active_store = p.active_store;
  out->meta_reader = conversation->meta_reader;
  out->variant_flag = request.variant_flag;
  co_return out;
}

}  // namespace tarvo::agent_runtime
