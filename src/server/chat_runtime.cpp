#include "server/chat_runtime.h"

#include "llm/gateway.h"
#include "server/chat_runtime/host_state.h"
#include "server/chat_runtime/run_suspension.h"
#include "storage/crypto.h"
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
  runtime->master_key = std::move(inputs.master_key);
  runtime->model_override = std::move(inputs.model_override);
  runtime->gateway = inputs.gateway ? std::move(inputs.gateway) : std::make_shared<const llm::LlmGateway>();
  runtime->clock = inputs.clock ? inputs.clock : &async::system_clock();
  runtime->meta_reader = std::move(inputs.meta_reader);
  runtime->default_max_iterations = inputs.default_max_iterations;
  runtime->system_prompt_override = std::move(inputs.system_prompt_override);
  runtime->run_suspension = std::make_shared<RunSuspension>(runtime->gateway);
  runtime->employee_overrides = std::make_shared<EmployeeOverridesHandle>();
  runtime->auto_titles = std::make_shared<AutoTitleSet>();
  runtime->permission_store = std::move(inputs.permission_store);
  runtime->file_manager = std::move(inputs.file_manager);
  return runtime;
}

std::shared_ptr<ChatRuntime> copy_chat_runtime_state(const ChatRuntime& state) {
  return std::make_shared<ChatRuntime>(state);
}

}  // namespace tarvo::server
