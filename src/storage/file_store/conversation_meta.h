#pragma once
// A conversation's conv.json below the conversation store's own operations: the strict read with backup
// recovery, the whole-record write, the authorised workspace through the active account, and the upgrade of
// a conversation to an IM conversation.
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "common/result.h"
#include "storage/file_store/conversation_records.h"

namespace tarvo::storage {
class CurrentUserStorage;
class ConversationDirResolver;
}  // namespace tarvo::storage

namespace tarvo::storage::file_store {

class FileStore;

// Fails with an invalid-input error for an id that is not one path component (nothing is touched), and
// with "File corrupted and no backup available: <quoted path>" when neither conv.json nor its backup holds
// a record (a missing file included).
Result<ConversationMeta> read_conversation_meta(const std::filesystem::path& root,
                                                std::string_view conversation_id);

// Writes the whole record (pretty, with a kept backup). A workspace root path that is not UTF-8 is refused
// before anything changes.
Status write_conversation_meta(const std::filesystem::path& meta_path, const ConversationMeta& meta);

// The conversation's authorised workspace from the active account's store (else `fallback`), with `owner`
// as its conversation id; nothing when none is stored. Read failures come back as a general error carrying
// the I/O error as its cause.
Result<std::optional<AuthorizedWorkspace>> read_conversation_meta_via_scope(
    const std::shared_ptr<FileStore>& fallback, const std::shared_ptr<CurrentUserStorage>& storage,
    std::string_view conversation_id, std::string_view owner);

// Removes the legacy "imSource", makes the source the IM source (rewriting conv.json sorted, only when
// something changed) and sets the index entry's kind to "im". A missing conv.json is success with nothing
// changed. The caller holds the store's writer mutex.
Status migrate_conversation_im_source(const std::filesystem::path& root, std::string_view conversation_id);

// Whether the active account's conversation is archived: true while no account is active, false when its
// conv.json is missing or unreadable even from the backup.
bool conversation_is_archived(const ConversationDirResolver& resolver, std::string_view conversation_id);

}  // namespace tarvo::storage::file_store
