/*
 * Carries a cloud deletion over to local storage. apply_remote_deletion picks the removal function
 * from the record of the item's category, while the other two public functions delete a folder
 * tree or a single artifact file. The artifact path first searches the conversations for anything
 * that still uses the file, and deletes only after that search ends without a match.
 */
#include "server/cloud_sync/remote_deletion.h"

#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "runtime/pending/pending_file.h"
#include "server/cloud_sync/cloud_sync_paths.h"
#include "server/cloud_sync/generated_artifact_scan.h"
#include "server/cloud_sync/sync_item_kind.h"
#include "storage/file_store/conversation_listing.h"
#include "storage/file_store/file_store.h"
#include "storage/file_store/files.h"

namespace tarvo::server::cloud_sync {

namespace fs = std::filesystem;
namespace file_store = storage::file_store;

Status remove_folder_tree(const fs::path& folder) {
  std::error_code ec;
  fs::remove_all(folder, ec);  // links inside are removed, never followed
  if (ec && ec != std::errc::no_such_file_or_directory) return fail(Error::os(ec.message(), ec.value()));
  return {};
}

namespace {

// `canonical` must already be resolved, as only `path` is resolved here. Two spellings of one
// file, say through a link or "..", then compare equal; a path that does not resolve matches
// nothing.
bool same_file(const fs::path& path, const fs::path& canonical) {
  std::error_code ec;
  const fs::path other = fs::canonical(path, ec);
  return !ec && other == canonical;
}

// Whether the user attached the file where it lies (a workspace file picked for a message) in the
// conversation, or a message waiting in its queue carries it: then it is theirs as much as the artifact's.
Result<bool> attached_in(const fs::path& root, const std::string& id, const fs::path& canonical) {
  auto uploads = file_store::list_uploaded_files(root, id);
  if (!uploads) return fail(uploads.error());
  for (const auto& view : *uploads)
    if (const std::string* stored = json_text_member(view, "storedPath");
        stored != nullptr && fs::path(*stored).is_absolute() && same_file(*stored, canonical))
      return true;
  // Messages still waiting are looked up in the conversation's own pending file, in addition to
  // the uploads listed above.
  auto text = runtime::pending::read_pending_text(root / "conversations" / id / runtime::pending::kPendingFileName);
  if (!text) return fail(text.error());
  if (*text)
    if (auto queue = runtime::pending::parse_pending_file(**text))
      for (const auto& item : queue->items)
        for (const auto& attachment : item.attachments)
          if (same_file(attachment.file_path, canonical)) return true;
  return false;
}

}  // namespace

Status remove_unreferenced_artifact_file(file_store::FileStore& store, const fs::path& file) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(file, ec);
  // Without a resolved path there is nothing to compare references with, so the search is skipped.
  if (ec) return remove_file_if_exists(file);
  auto summaries = file_store::list_conversation_summaries(store.root());
  // A listing that cannot be read ends the call with its error before anything is deleted, since a
  // reference might be in the part not seen.
  if (!summaries) return fail(summaries.error());
  for (const auto& summary : *summaries) {
    const std::string* id = json_text_member(summary, "id");
    if (id == nullptr) continue;
    // Only the latest generated files count: a file that just an older version points at does not
    // keep it from deletion.
    auto views = file_store::list_latest_generated_files(store.root(), *id);
    if (!views) return fail(views.error());
    for (const auto& view : *views)
      if (generated_view_local_file(view, store.root() / "conversations" / *id) == canonical) return {};
    auto attached = attached_in(store.root(), *id, canonical);
    if (!attached) return fail(attached.error());
    // A kept file is reported as success, so the caller cannot tell it from a deleted one.
    if (*attached) return {};
  }
  return remove_file_if_exists(canonical);
}

Status apply_remote_deletion(file_store::FileStore& store, const UserScopePaths& paths,
                             const LocalSyncItem& item, bool keep_generated) {
  // The original key wins when the item carries one; the item itself is passed along unchanged,
  // with its current key.
  const std::string& key = item.original_logical_key ? *item.original_logical_key : item.logical_key;
  const SyncItemKind* kind = find_sync_item_kind(item.category);
  // A category without a record, or a record without a removal function, is a successful no-op.
  if (kind == nullptr || kind->remove_local == nullptr) return {};
  return kind->remove_local(store, paths, item, key, keep_generated);
}

}  // namespace tarvo::server::cloud_sync
