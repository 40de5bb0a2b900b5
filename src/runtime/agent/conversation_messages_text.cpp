#include "runtime/agent/conversation_messages_text.h"

#include <nlohmann/json.hpp>

#include "common/json_append.h"
#include "runtime/events/subagent_envelope.h"
#include "storage/file_store/client_json.h"
#include "storage/file_store/messages.h"
#include "storage/file_store/stored_message.h"

namespace tarvo::runtime {

Result<std::string> conversation_messages_text(const std::filesystem::path& store_root,
                                               const std::string& conversation_id) {
  auto messages = storage::file_store::load_conversation_messages(store_root, conversation_id);
  if (!messages) return fail(messages.error());
  std::string out;
  out += '[';
  for (std::size_t i = 0; i < messages->size(); ++i) {
    if (i) out += ',';
    append_json_text(project_subagent_envelope(storage::file_store::client_message_json(std::move((*messages)[i]))),
                     out);
    // The stored form is spent: its memory goes while it is still warm.
    (*messages)[i] = {};
  }
  out += ']';
  return out;
}

}  // namespace tarvo::runtime
