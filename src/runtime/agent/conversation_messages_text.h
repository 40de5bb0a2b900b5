#pragma once
// The answer of a conversation's messages route as JSON text: every stored message in its client form with
// a sub-agent envelope projected, written out as soon as it is converted, so that no tree of thousands of
// messages is built beside the stored ones only to be written out.
#include <filesystem>
#include <string>
#include <vector>

#include "common/result.h"

namespace tarvo::runtime::agent {

// The text of the array of `project_subagent_envelope(client_message_json(m))` for every message of
// `load_conversation_messages`, in order, in pieces that join to it, each about kMessagesPieceBytes long
// (the last one shorter), so that a long answer is sent without one block of all of it; fails only when the
// messages cannot be loaded.
inline constexpr std::size_t kMessagesPieceBytes = 256 * 1024;
Result<std::vector<std::string>> conversation_messages_pieces(const std::filesystem::path& store_root,
                                                              const std::string& conversation_id);

// The same text whole.
Result<std::string> conversation_messages_text(const std::filesystem::path& store_root,
                                               const std::string& conversation_id);

}  // namespace tarvo::runtime::agent
