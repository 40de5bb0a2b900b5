#include "runtime/agent/conversation_messages_text.h"

#include <nlohmann/json.hpp>

#include "common/json_append.h"
#include "runtime/events/subagent_envelope.h"
#include "storage/file_store/client_json.h"
#include "storage/file_store/file_store.h"
#include "storage/file_store/messages.h"
#include "storage/file_store/stored_message.h"

namespace tarvo::runtime {

namespace {

void append_client_message(storage::file_store::StoredMessage&& message, std::string& out) {
  if (out.size() > 1) out += ',';
  append_json_text(project_subagent_envelope(storage::file_store::client_message_json(std::move(message))), out);
}

}  // namespace

Result<std::string> conversation_messages_text(const std::filesystem::path& store_root,
                                               const std::string& conversation_id) {
  std::string out;
  // The answer is about as long as the log: room for it once, not a block copied and faulted in anew at
  // every doubling.
  if (auto checked = storage::file_store::check_store_conversation_id(conversation_id)) {
    std::error_code size_error;
    const auto log_size =
        std::filesystem::file_size(storage::file_store::messages_jsonl_path(store_root, *checked), size_error);
    if (!size_error) out.reserve(static_cast<std::size_t>(log_size) + 2);
  }
  out += '[';
  // A log already in its order is written out line by line as it is read: each message is converted while
  // it is still warm, and no store of them all is built, however long the conversation.
  const bool streamed = storage::file_store::stream_ordered_messages(
      store_root, conversation_id,
      [&out](storage::file_store::StoredMessage&& message) { append_client_message(std::move(message), out); });
  if (!streamed) {
    out.resize(1);
    auto messages = storage::file_store::load_conversation_messages(store_root, conversation_id);
    if (!messages) return fail(messages.error());
    for (auto& message : *messages) {
      append_client_message(std::move(message), out);
      // The stored form is spent: its memory goes while it is still warm.
      message = {};
    }
  }
  out += ']';
  return out;
}

}  // namespace tarvo::runtime
