#pragma once
// The chat runtime of one agent runtime: the runtime's user storage, the store it was built with, the
// message write queue whose worker writes into the active account's store, and what the model step reads
// (the master key for stored API keys, the model override, the gateway and the clock of its waits).
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "common/async/clock.h"
#include "common/result.h"

namespace tarvo::llm {
struct LlmGateway;
}

namespace tarvo::runtime::permissions {
class PermissionStore;
}

namespace tarvo::storage {
class CurrentUserStorage;
class FileManager;
class MessageWriteQueue;
class SecureStorage;
namespace file_store {
class FileStore;
}
}  // namespace tarvo::storage

namespace tarvo::storage::file_store {
class ConversationMetaReader;
}

namespace tarvo::server {

class RunSuspension;
struct EmployeeOverridesHandle;

// Conversations whose automatic title is being generated, under their own lock.
struct AutoTitleSet {
  std::mutex mutex;
  std::set<std::string> conversations;
};

struct ChatRuntimeInputs {
  // The runtime's own user storage, activated for its account by the bootstrap (may be absent).
  std::shared_ptr<storage::CurrentUserStorage> user_storage;
  // The root store on the data home: where messages go while no user scope is active.
  std::shared_ptr<storage::file_store::FileStore> root_store;
  std::shared_ptr<const storage::SecureStorage> master_key;  // none: stored keys are used as stored
  std::optional<std::string> model_override;                 // replaces the settings' model names
  std::shared_ptr<const llm::LlmGateway> gateway;            // none: a default gateway object
  async::Clock* clock = &async::system_clock();              // the model step's pauses and time limits
  // Reads a conversation's authorized work folder (none: no conversation has one).
  std::shared_ptr<storage::file_store::ConversationMetaReader> meta_reader;
  std::optional<std::uint32_t> default_max_iterations;
  std::optional<std::string> system_prompt_override;
  // Whether a generated file outside the conversation's storage may be read and imported (none: never).
  std::shared_ptr<runtime::permissions::PermissionStore> permission_store;
  // The workspace root of conversations without a work folder (none: such files cannot be placed).
  std::shared_ptr<storage::FileManager> file_manager;
};

struct ChatRuntime {
  std::shared_ptr<storage::CurrentUserStorage> user_storage;
  std::shared_ptr<storage::file_store::FileStore> root_store;
  // The sending handle; the worker drains what is queued once the last reference is gone.
  std::shared_ptr<storage::MessageWriteQueue> message_write_queue;
  std::shared_ptr<const storage::SecureStorage> master_key;
  std::optional<std::string> model_override;
  std::shared_ptr<const llm::LlmGateway> gateway;
  async::Clock* clock = &async::system_clock();
  std::shared_ptr<storage::file_store::ConversationMetaReader> meta_reader;
  std::optional<std::uint32_t> default_max_iterations;
  std::optional<std::string> system_prompt_override;
  // Shared with every turn: what a turn that waits for the user does with its run slot.
  std::shared_ptr<RunSuspension> run_suspension;
  // A digital employee's limits per conversation; the host only reads it.
  std::shared_ptr<EmployeeOverridesHandle> employee_overrides;
  std::shared_ptr<AutoTitleSet> auto_titles;
  std::shared_ptr<runtime::permissions::PermissionStore> permission_store;
  std::shared_ptr<storage::FileManager> file_manager;
};

// An independent copy that shares every handle (the queue among them) and duplicates the texts.
std::shared_ptr<ChatRuntime> copy_chat_runtime_state(const ChatRuntime& state);

// Starts the runtime's "message-write-worker". Fails with "message write worker should start" when the
// thread cannot be created, and without a root store to fall back on.
Result<std::shared_ptr<ChatRuntime>> build_chat_runtime(ChatRuntimeInputs inputs);

}  // namespace tarvo::server
