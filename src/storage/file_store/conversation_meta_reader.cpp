/*
 * Answers the web API's workspace calls by passing them on to the store functions. The constructor
 * insists on a fallback store; after that each call resolves the store afresh from the fallback
 * and the user-scope handle, so no resolved store is kept between calls and a change of account
 * counts from the next one.
 */
#include "storage/file_store/conversation_meta_reader.h"

#include <stdexcept>

#include "storage/current_user_storage.h"
#include "storage/file_store/conversation_meta.h"
#include "storage/file_store/file_store.h"
#include "storage/file_store/conversation_source.h"

namespace tarvo::storage::file_store {

ScopedConversationMetaReader::ScopedConversationMetaReader(std::shared_ptr<FileStore> fallback,
                                                           std::shared_ptr<CurrentUserStorage> user_storage)
    : fallback_(std::move(fallback)), user_storage_(std::move(user_storage)) {
  // Tests the member, since the parameter has been moved from by now and would be null for every
  // caller.
  if (!fallback_) throw std::invalid_argument("conversation meta reader needs a file store");
}

Status ScopedConversationMetaReader::set_workspace(std::string_view conversation_id,
                                                   const AuthorizedWorkspace& workspace) {
  PersistedAuthorizedWorkspace stored{workspace.id, workspace.root_path, workspace.display_name,
                                      workspace.authorized_at};
  auto store = resolve_file_store(fallback_, user_storage_);
  return set_conversation_workspace_locked(*store, conversation_id, std::move(stored), true);
}

Result<std::optional<AuthorizedWorkspace>> ScopedConversationMetaReader::read_workspace(
    std::string_view conversation_id, std::string_view owner) {
  return read_conversation_meta_via_scope(fallback_, user_storage_, conversation_id, owner);
}

Status ScopedConversationMetaReader::clear_workspace(std::string_view conversation_id) {
  auto store = resolve_file_store(fallback_, user_storage_);
  // Clearing is the same store call as setting, with no workspace given.
  return set_conversation_workspace_locked(*store, conversation_id, std::nullopt, true);
}

}  // namespace tarvo::storage::file_store
