#include "server/chat_runtime.h"

#include "storage/current_user_storage.h"
#include "storage/file_store/file_store.h"
#include "storage/message_write_queue.h"
#include "storage/user_message_sink.h"

namespace tarvo::server {

Result<std::shared_ptr<ChatRuntime>> build_chat_runtime(ChatRuntimeInputs inputs) {
  if (!inputs.root_store) return fail("chat runtime needs a root conversation store");
  auto sink = std::make_shared<storage::UserMessageSink>(inputs.user_storage, inputs.root_store);
  auto queue = storage::MessageWriteQueue::start(std::move(sink));
  if (!queue) return fail(queue.error());
  auto runtime = std::make_shared<ChatRuntime>();
  runtime->user_storage = std::move(inputs.user_storage);
  runtime->root_store = std::move(inputs.root_store);
  runtime->message_write_queue = std::move(*queue);
  return runtime;
}

}  // namespace tarvo::server
