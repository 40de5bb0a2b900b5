#pragma once
// The session router: per platform, which conversation holds the turns of each IM chat, kept in
// "sessions.json" of the platform's channel folder as {"schemaVersion": 2, "sessions": {key: id}}.
// A file of an older schema is migrated on load: the conversations it pointed to are deleted and the map
// starts empty. A file written by a newer build is read as this schema and never migrated, deleted from or
// rewritten. The file is replaced through a temporary file, so a crash never leaves it torn.
//
// One inbound loop per platform owns its state (loads it at its start, inserts, saves); nothing locks it.
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "common/result.h"
#include "runtime/events/pending_item.h"

namespace tarvo::storage::file_store {
class ConversationRepository;
}

namespace tarvo::connector::im::shared {

inline constexpr std::uint32_t kSessionsSchemaVersion = 2;

struct SessionsState {
  std::filesystem::path path;
  std::uint32_t schema_version = kSessionsSchemaVersion;
  std::map<std::string, std::string> sessions;  // IM session key -> conversation id
  std::set<std::string> conversation_ids;       // exactly the values of `sessions`

  // Maps `key` to `conversation_id`, keeping conversation_ids in step.
  void insert(std::string key, std::string conversation_id);
};

// <channels>/<platform key>
std::filesystem::path im_platform_dir(const std::filesystem::path& channels_dir,
                                      runtime::events::ImPlatform platform);
// <channels>/<platform key>/sessions.json
std::filesystem::path im_sessions_path(const std::filesystem::path& channels_dir,
                                       runtime::events::ImPlatform platform);

// "private" or "group", the scope and the chat, joined by colons, nothing escaped.
std::string im_session_key(bool one_to_one, std::string_view scope, std::string_view chat);

// The state of the file (missing, corrupt or older: migrated to an empty current file first). Fails only on
// a read error of an existing file or a failed save of a migration; `store` drops legacy conversations.
Result<SessionsState> load_sessions_state(const std::filesystem::path& path,
                                          storage::file_store::ConversationRepository* store);

// Creates the folder and replaces the file with the state (two-space pretty JSON, no final newline).
Status save_sessions_state(const SessionsState& state);

}  // namespace tarvo::connector::im::shared
