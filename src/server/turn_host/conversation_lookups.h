#pragma once
// Look-ups several host operations make before acting on a conversation: its work folder, its folder and
// transcript in the store, and the account's active persona.
#include <filesystem>
#include <optional>
#include <string>

#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/result.h"

namespace tarvo::storage::file_store {
class ConversationMetaReader;
}
namespace tarvo::runtime::chat {
struct PreprocessState;
}

namespace tarvo::server::turn_host {

// A conversation's work folder. `kind` is "default" for the conversation's default folder and
// "authorized" for a folder the user authorized.
struct WorkFolder {
  std::string kind;
  std::filesystem::path path;
  std::optional<std::string> display_name;
  bool operator==(const WorkFolder&) const = default;
};

// The authorized work folder through the reader; nothing without a reader, a folder or a readable
// conv.json. Creates nothing and never fails.
std::optional<WorkFolder> ensure_default_folder(storage::file_store::ConversationMetaReader* reader,
                                                const std::string& conversation_id);

// root/conversations/<id>; creates nothing.
std::filesystem::path conversation_folder(const std::filesystem::path& store_root,
                                          const std::string& conversation_id);

// messages.jsonl of the folder, absolute against the working directory when the folder is relative.
std::string transcript_path_for_folder(const std::filesystem::path& folder);

// Pins the compaction anchor of the turn to the history just loaded: the id of its last message that is
// not a compact summary (nothing when none qualifies); the captured flag is set either way.
void capture_replay_anchor(runtime::chat::PreprocessState& state,
                           const std::vector<nlohmann::json>& messages);

// The `active` member of personas/index.json; "Failed to read persona index" / "Failed to parse persona
// index" from the reader.
Result<std::optional<std::string>> active_persona_id(const std::filesystem::path& store_root);

}  // namespace tarvo::server::turn_host
