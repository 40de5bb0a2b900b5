/*
 * Reads and rewrites a single conversation's conv.json, checking an id before a path is built from
 * it and reading with a backup to fall back on. Reads go through the typed record, except in the
 * IM upgrade, which works on the raw document and then brings the index entry into line. The
 * store's method wraps that upgrade in the writer lock, while the workspace read and the archived
 * check first find the active account's store or directory.
 */
#include "storage/file_store/conversation_meta.h"

#include <nlohmann/json.hpp>

#include "common/json.h"
#include "common/unicode.h"
#include "storage/current_user_storage.h"
#include "storage/file_store/conversation_index.h"
#include "storage/file_store/file_store.h"
#include "storage/file_store/json_backup.h"
#include "storage/file_store/paths.h"

namespace tarvo::storage::file_store {

namespace fs = std::filesystem;

Result<ConversationMeta> read_conversation_meta(const fs::path& root, std::string_view conversation_id) {
  auto checked = check_conversation_id(conversation_id);
  if (!checked) return fail(checked.error());
  return read_json_with_backup<ConversationMeta>(conversation_meta_path(root, *checked));
}

Status write_conversation_meta(const fs::path& meta_path, const ConversationMeta& meta) {
  // JSON text has to be UTF-8, whereas a file system path may hold other bytes, so this is tested
  // before the writer is called.
  if (meta.authorized_workspace && !unicode::is_valid_utf8(meta.authorized_workspace->root_path))
    return fail(invalid_data("path contains invalid UTF-8 characters"));
  return write_json_with_backup(meta_path, meta);
}

Result<std::optional<AuthorizedWorkspace>> read_conversation_meta_via_scope(
    const std::shared_ptr<FileStore>& fallback, const std::shared_ptr<CurrentUserStorage>& storage,
    std::string_view conversation_id, std::string_view owner) {
  std::shared_ptr<FileStore> store = resolve_file_store(fallback, storage);
  if (!store) return fail("no file store available");
  auto meta = read_conversation_meta(store->root(), conversation_id);
  if (!meta) return fail(Error("failed to read conversation metadata", meta.error()));
  if (!meta->authorized_workspace) return std::optional<AuthorizedWorkspace>();
  const auto& stored = *meta->authorized_workspace;
  // conv.json holds no conversation id for the workspace, so `owner` is filled in as given,
  // without being compared with `conversation_id`.
  return std::optional<AuthorizedWorkspace>(AuthorizedWorkspace{
      stored.id, std::string(owner), stored.root_path, stored.display_name, stored.authorized_at});
}

Status migrate_conversation_im_source(const fs::path& root, std::string_view conversation_id) {
  auto checked = check_conversation_id(conversation_id);
  if (!checked) return fail(checked.error());
  const fs::path meta_path = conversation_meta_path(root, *checked);
  if (!metadata_readable(meta_path)) return {};

  // A generic document, so that keys the record does not know (the legacy one above all) can be seen; its
  // objects keep their keys in ascending byte order, which is how it is written back.
  auto document = read_json_with_backup<nlohmann::json>(meta_path);
  if (!document) return fail(document.error());
  if (document->is_object()) {
    const bool removed = document->erase("imSource") > 0;
    auto source = document->find("source");
    // `contains` comes before `[]` because on a non-const object `[]` would insert a null "kind"
    // where there is none.
    const bool already_im = source != document->end() && source->is_object() && source->contains("kind") &&
                            (*source)["kind"] == "im";
    // The whole source is replaced, so {"kind":"employee","employeeId":"e1"} becomes {"kind":"im"}
    // with no id left over.
    if (!already_im) (*document)["source"] = nlohmann::json{{"kind", "im"}};
    if (removed || !already_im) {
      if (auto written = detail::write_text_with_backup(meta_path, to_json_pretty(*document)); !written)
        return written;
    }
  }

  // Runs even when conv.json needed no change: if an earlier call wrote conv.json and then failed
  // on the index, calling again still corrects the entry.
  return edit_global_index_entry(root, conversation_id, [](ConversationIndexEntry& entry) {
    if (entry.kind == ConversationKind::Im) return false;
    entry.kind = ConversationKind::Im;
    return true;
  });
}

Status FileStore::migrate_im_source(std::string_view conversation_id) {
  // The migration takes no lock itself; the guard lives until the return, so conv.json and the
  // index change under one hold of the mutex.
  auto guard = writer_mutex().lock("file store writer mutex poisoned");
  if (!guard) return fail(guard.error());
  auto migrated = migrate_conversation_im_source(root(), conversation_id);
  if (!migrated)
    return fail(Error("failed to upgrade the conversation to an IM conversation", migrated.error()));
  return {};
}

bool conversation_is_archived(const ConversationDirResolver& resolver, std::string_view conversation_id) {
  auto conversations = current_user_conversations_dir(resolver);
  // The account is looked at before the id, so without one even a malformed id gives true; with
  // one, a malformed id gives false.
  if (!conversations) return true;
  auto id = check_conversation_id(conversation_id);
  if (!id) return false;
  const fs::path meta_path = *conversations / id->str() / "conv.json";
  if (!metadata_readable(meta_path)) return false;
  auto meta = read_json_with_backup<ConversationMeta>(meta_path);
  return meta && meta->is_archived;
}

}  // namespace tarvo::storage::file_store
