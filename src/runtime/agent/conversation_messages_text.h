#pragma once
// The answer of a conversation's messages route as JSON text: every stored message in its client form with
// a sub-agent envelope projected, written out as soon as it is converted, so that no tree of thousands of
// messages is built beside the stored ones only to be written out.
#include <filesystem>
#include <string>

#include "common/result.h"

namespace tarvo::runtime {

// The same text as the array of `project_subagent_envelope(client_message_json(m))` for every message
// of `load_conversation_messages`, in order; fails only when the messages cannot be loaded.
Result<std::string> conversation_messages_text(const std::filesystem::path& store_root,
                                               const std::string& conversation_id);

}  // namespace tarvo::runtime
