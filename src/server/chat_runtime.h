#pragma once
// The chat runtime of one agent runtime: the runtime's user storage, the store it was built with, the
// message write queue whose worker writes into the active account's store, and what the model step reads
// (the master key for stored API keys, the model override, the gateway and the clock of its waits).
#include <memory>
#include <optional>
#include <string>

#include "common/async/clock.h"
#include "common/result.h"

namespace tarvo::llm {
struct LlmGateway;
}

namespace tarvo::storage {
class CurrentUserStorage;
class MessageWriteQueue;
class SecureStorage;
namespace file_store {
class FileStore;
}
}  // namespace tarvo::storage

namespace tarvo::server {

struct ChatRuntimeInputs {
  // The runtime's own user storage, activated for its account by the bootstrap (may be absent).
  std::shared_ptr<storage::CurrentUserStorage> user_storage;
  // The root store on the data home: where messages go while no user scope is active.
  std::shared_ptr<storage::file_store::FileStore> root_store;
  std::shared_ptr<const storage::SecureStorage> master_key;  // none: stored keys are used as stored
  std::optional<std::string> model_override;                 // replaces the settings' model names
  std::shared_ptr<const llm::LlmGateway> gateway;            // none: a default gateway object
  async::Clock* clock = &async::system_clock();              // the model step's pauses and time limits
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
};

// Starts the runtime's "message-write-worker". Fails with "message write worker should start" when the
// thread cannot be created, and without a root store to fall back on.
Result<std::shared_ptr<ChatRuntime>> build_chat_runtime(ChatRuntimeInputs inputs);

}  // namespace tarvo::server
