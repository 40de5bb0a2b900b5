/*
 * Changes a conversation's recorded source or workspace and renders a source as JSON. A source
 * change reads conv.json, alters it and writes it back, then carries the kind and label to the
 * index, stopping at the first failure. The locked forms take the store's writer mutex and hand
 * its root and clock to the plain writers.
 */
#include "storage/file_store/conversation_source.h"

#include "storage/file_store/conversation_index.h"
#include "storage/file_store/conversation_meta.h"
#include "storage/file_store/file_store.h"
#include "storage/file_store/paths.h"
#include "storage/file_store/store_error.h"
#include "storage/file_store/workspace_binding.h"

namespace tarvo::storage::file_store {

namespace {
constexpr const char* kWriterPoisoned = "file store writer mutex poisoned";
}

Status set_conversation_source(const std::filesystem::path& root, std::string_view conversation_id,
                               ConversationSource source, std::optional<std::string> label,
                               const async::Clock& clock) {
  auto checked = check_conversation_id(conversation_id);
  if (!checked) return fail(FileStoreError::invalid_structure(checked.error().message()).to_error());
  auto meta = read_conversation_meta(root, conversation_id);
  if (!meta) return fail(meta.error());
  // Copied out before the move below, because the index edit still needs the kind.
  const ConversationKind kind = source.kind;
  meta->source = std::move(source);
  // A copy, as the index edit takes the label itself.
  meta->source_label = label;
  meta->updated_at = stamp_now(clock);
  // A failed write leaves the index untouched. If the index edit fails instead, conv.json keeps
  // the new source and the caller gets the error.
  if (auto written = write_conversation_meta(conversation_meta_path(root, *checked), *meta); !written)
    return written;

  return edit_global_index_entry(root, conversation_id, [&](ConversationIndexEntry& entry) {
    entry.kind = kind;
    // The label is moved away, so this callback can serve one entry only.
    entry.source_label = std::move(label);
    return true;
  });
}

Status set_conversation_source_locked(FileStore& store, std::string_view conversation_id,
                                      ConversationSource source, std::optional<std::string> label) {
  // The guard lives until the return below has finished, so the mutex covers both files.
  auto guard = store.writer_mutex().lock(kWriterPoisoned);
  if (!guard) return fail(guard.error());
  return set_conversation_source(store.root(), conversation_id, std::move(source), std::move(label),
                                 store.clock());
}

Status set_conversation_workspace_locked(FileStore& store, std::string_view conversation_id,
                                         std::optional<PersistedAuthorizedWorkspace> workspace,
                                         bool touch_updated_at) {
  auto guard = store.writer_mutex().lock(kWriterPoisoned);
  if (!guard) return fail(guard.error());
  return set_conversation_workspace(store.root(), conversation_id, std::move(workspace), touch_updated_at,
                                    store.clock());
}

nlohmann::json conversation_source_kind(const ConversationSource& source) {
  switch (source.kind) {
    case ConversationKind::Employee:
      return {{"kind", "employee"}, {"employeeId", source.id}};
    case ConversationKind::ExpertTeam:
      return {{"kind", "expertTeam"}, {"expertTeamId", source.id}};
    case ConversationKind::Im:
      // One pair inside double braces becomes a JSON object, here {"kind":"im"}, not an array.
      return {{"kind", "im"}};
    case ConversationKind::User:
      break;
  }
  return {{"kind", "user"}};
}

}  // namespace tarvo::storage::file_store
