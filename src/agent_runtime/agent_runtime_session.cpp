/*
 * Builds the session object a conversation's turns run on, by sharing or moving the caller's
 * handles into it. Two small adapters let the session ask for its workspace and folders without
 * knowing the stores behind them. Most inputs are optional: a missing one leaves the matching
 * session fields as SessionRuntime sets them by default, and no error is reported. The tool inputs
 * are copied before the later steps move handles out of `inputs`, so the order of the blocks
 * matters.
 */
#include "agent_runtime/agent_runtime_session.h"

#include "agent_runtime/conversation_tool_set.h"

#include <optional>
#include <utility>

#include "common/async/task.h"
#include "runtime/agent/agent_runtime_services.h"
#include "runtime/chat/turn_stage_path.h"
#include "runtime/session/session_runtime.h"
#include "server/turn_host/chat_runtime.h"
#include "server/turn_host/conversation_lookups.h"
#include "server/turn_host/turn_run_suspension.h"
#include "server/turn_host/turn_services.h"
#include "storage/file_store/conversation_meta_reader.h"
#include "storage/file_store/file_store.h"

namespace tarvo::agent_runtime {

namespace {

// The conversation's authorised workspace as its conv.json holds it (the bootstrap wrote it there).
class StoredWorkspaceResolver final : public runtime::session::WorkspaceResolver {
 public:
  explicit StoredWorkspaceResolver(std::shared_ptr<storage::file_store::ConversationMetaReader> reader)
      : reader_(std::move(reader)) {}

  // Reads the record on each call and caches nothing, so a workspace written after the session was
  // built is still found. There are three outcomes: an error when the read fails, an empty
  // optional when no workspace is stored, and otherwise the workspace.
  async::Task<Result<std::optional<runtime::session::AuthorizedWorkspace>>> resolve(
      std::string conversation_id, runtime::tools::ToolExecutionContext) override {
    auto stored = reader_->read_workspace(conversation_id, conversation_id);
    if (!stored) co_return tl::unexpected(stored.error());
    if (!*stored) co_return std::optional<runtime::session::AuthorizedWorkspace>{};
    const auto& w = **stored;
    // The session's type takes three of the stored fields; the conversation id and the time of
    // authorisation stay behind.
    co_return runtime::session::AuthorizedWorkspace{w.id, w.root_path, w.display_name};
  }

 private:
  std::shared_ptr<storage::file_store::ConversationMetaReader> reader_;
};

// Derives its paths from the store's root at the time of each call. The store must not be null,
// which build_conversation_session checks before making one.
class StoreConversationFolders final : public runtime::session::ConversationFolders {
 public:
  explicit StoreConversationFolders(std::shared_ptr<storage::file_store::FileStore> store)
      : store_(std::move(store)) {}
  std::optional<std::filesystem::path> conversation_dir(const std::string& conversation_id) const override {
    return server::turn_host::conversation_folder(store_->root(), conversation_id);
  }
  // The store's own writer lock (kept alive with the store), so the team tools' conv.json rewrites and the
  // store's title or workspace updates never undo each other.
  std::shared_ptr<async::PoisonMutex<std::monostate>> conversation_writer_mutex() const override {
    // The aliasing form of shared_ptr: it counts as an owner of the store but points at the mutex
    // inside it. Dropping the last copy therefore destroys the store as a whole and never tries to
    // delete the mutex by itself.
    return {store_, &store_->writer_mutex()};
  }
  // The store's root is the user root while someone is signed in: the turn-stage route reads it there.
  std::optional<std::filesystem::path> turn_stage_file(const std::string& conversation_id) const override {
    return runtime::chat::turn_stage_path(store_->root(), conversation_id);
  }

 private:
  std::shared_ptr<storage::file_store::FileStore> store_;
};

}  // namespace

// Takes the inputs by value, so that it can move from them while the caller's own copies of the
// shared handles stay intact.
std::shared_ptr<runtime::session::SessionRuntime> build_conversation_session(ConversationSessionInputs inputs) {
  auto session = std::make_shared<runtime::session::SessionRuntime>();
  session->bus = std::move(inputs.bus);
  if (inputs.chat_runtime && inputs.chat_runtime->tool_registry) {
    session->tool_registry = inputs.chat_runtime->tool_registry;
    // Uses session->bus because inputs.bus was moved from above. active_store is copied here and
    // moved only further down; the other way round, the tool sets would get a null store.
    ConversationToolInputs tools{
        inputs.chat_runtime,    inputs.agent_services, inputs.active_store,        session->bus,
        inputs.conversation_id, inputs.workspace,      inputs.marketplace_install, inputs.employee_id};
    session->tool_build = conversation_tool_build(tools);
    // Captures the inputs by value, since the function outlives this call. Each call changes only
    // its own copy: asking for "e1" and then "e2" starts both times from the same inputs, and the
    // session's own tool_build keeps the employee it was given.
    session->employee_tool_build = [tools](const std::string& employee_id) {
      ConversationToolInputs own = tools;
      own.employee_id = employee_id;
      return conversation_tool_build(own);
    };
  }
  if (inputs.chat_runtime && inputs.chat_runtime->turn_services) {
    session->host = inputs.chat_runtime->turn_services->turn_host;
    session->compact_client = inputs.chat_runtime->turn_services->compact_summary;
  }
  // A turn waiting for the user frees its run slot through the runtime's shared suspension.
  if (inputs.chat_runtime && inputs.chat_runtime->run_suspension)
    session->run_suspension = std::make_shared<server::turn_host::TurnRunSuspension>(inputs.chat_runtime->run_suspension);
  session->permission_store = std::move(inputs.permission_store);
  // A resolver is made only for a reader that exists, so resolve can use reader_ without a check.
  if (inputs.meta_reader)
    session->workspace_resolver = std::make_shared<StoredWorkspaceResolver>(std::move(inputs.meta_reader));
  if (inputs.active_store)
    session->conversation_folders =
        std::make_shared<StoreConversationFolders>(std::move(inputs.active_store));
  // The registries are shared with the services, not copied: sessions built on the same services
  // see each other's entries.
  if (const auto& agents = inputs.agent_services) {
    session->team_registries.teams = agents->team_registry;
    session->team_registries.agent_names = agents->agent_names;
    session->team_registries.inboxes = agents->inbox_registry;
    session->team_registries.lead_idle = agents->lead_idle_supervisor;
    session->team_registries.cancellations = agents->cancellation_registry;
    session->task_notifications = agents->task_notifications;
  }
  return session;
}

}  // namespace tarvo::agent_runtime
