#pragma once
// Rewriting where a conversation comes from (user, employee, expert team, IM) and its label: conv.json
// first, then the kind and label of the index entry; and the source's JSON object as routes answer it.
// The plain writers take no lock; the *_locked forms hold the store's writer mutex once around the write,
// which every caller outside the store uses, since list repairs, routes, the runtime and cloud sync may
// otherwise interleave two read-modify-writes of one conv.json or index.json and lose one.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "storage/file_store/conversation_records.h"
#include "storage/store_clock.h"

namespace tarvo::storage::file_store {

class FileStore;

// conv.json gets the source, the label (removed when none) and a new updatedAt; the first index entry with
// the id gets the kind and the same label, its updatedAt kept (index.json is not rewritten without such an
// entry). An id that is not one path component is refused before anything is read.
Status set_conversation_source(const std::filesystem::path& root, std::string_view conversation_id,
                               ConversationSource source, std::optional<std::string> label,
                               const async::Clock& clock = async::system_clock());
Status set_conversation_source_locked(FileStore& store, std::string_view conversation_id,
                                      ConversationSource source, std::optional<std::string> label);
// set_conversation_workspace under the writer mutex, stamped by the store's clock.
Status set_conversation_workspace_locked(FileStore& store, std::string_view conversation_id,
                                         std::optional<PersistedAuthorizedWorkspace> workspace,
                                         bool touch_updated_at);

// {"kind"} for user and IM, with "employeeId" or "expertTeamId" for the other two.
nlohmann::json conversation_source_kind(const ConversationSource& source);

}  // namespace tarvo::storage::file_store
