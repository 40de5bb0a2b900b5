#pragma once
// The chat runtime of one agent runtime. For now it carries what persisting the final assistant messages
// needs: the runtime's user storage, the store it was built with, and the message write queue whose worker
// writes into the active account's store.
#include <memory>

#include "common/result.h"

namespace tarvo::storage {
class CurrentUserStorage;
class MessageWriteQueue;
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
};

struct ChatRuntime {
  std::shared_ptr<storage::CurrentUserStorage> user_storage;
  std::shared_ptr<storage::file_store::FileStore> root_store;
  // The sending handle; the worker drains what is queued once the last reference is gone.
  std::shared_ptr<storage::MessageWriteQueue> message_write_queue;
};

// Starts the runtime's "message-write-worker". Fails with "message write worker should start" when the
// thread cannot be created, and without a root store to fall back on.
Result<std::shared_ptr<ChatRuntime>> build_chat_runtime(ChatRuntimeInputs inputs);

}  // namespace tarvo::server
