/*
 * Ties a downloaded artifact file to the conversation that owns it. link_downloaded_artifact
 * checks the item's parent relation and ids, turns the target into a path relative to the user's
 * download folder, and then either adds a generated-file entry or moves the one already there.
 * Both ways end by recording the artifact for the conversation. Each step returns its error at
 * once, so a later step runs only after the earlier ones succeeded.
 */
#include "server/cloud_sync/artifact_linking.h"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "common/unicode.h"
#include "server/cloud_sync/cloud_sync_paths.h"
#include "server/cloud_sync/sync_item_kind.h"
#include "server/cloud_sync/local_sync_item.h"
#include "server/cloud_sync/remote_item.h"
#include "server/conversation_artifacts.h"
#include "server/turn_host/file_links.h"
#include "storage/file_store/file_index.h"
#include "storage/file_store/file_store.h"
#include "storage/file_store/files.h"

namespace tarvo::server::cloud_sync {

namespace fs = std::filesystem;
namespace file_store = storage::file_store;

// An ordinary item keeps its artifact id, so a repeated download finds the same entry again. A
// conflict or restore copy adds its own item id and so gets an entry apart from the original's;
// the cuts keep that id within 60 + 1 + 60 = 121 scalars.
std::string downloaded_artifact_entry_id(const RemoteItem& item) {
  const std::string artifact = item.artifact_id.value_or("");
  if (!is_conflict_or_restore_copy(item)) return artifact;
  return unicode::first_scalars(artifact, 60) + "-" + unicode::first_scalars(sanitize_name_segment(item.id, 80), 60);
}

Status link_downloaded_artifact(file_store::FileStore& store, const UserScopePaths& paths,
                                const RemoteItem& item, const fs::path& target) {
  // An item without all three relation fields belongs to no conversation, and that is success with
  // nothing to do. A relation that is present but wrong fails below.
  if (!item.parent_category || !item.parent_logical_key || !item.artifact_id) return {};
  if (*item.parent_category != parent_category_of(item.category) || item.parent_logical_key->empty() ||
      item.artifact_id->empty())
    return fail("云端产物的对话关系无效");
  const std::string& conversation = *item.parent_logical_key;
  if (auto valid = validate_cloud_record_id(conversation); !valid) return valid;
  if (auto valid = validate_cloud_record_id(*item.artifact_id); !valid) return valid;
  const std::string entry_id = downloaded_artifact_entry_id(item);
  const fs::path downloads = paths.user_root / "downloads";
  const std::string target_text = target.string();
  const auto relative = relative_path_under(target_text, downloads.string());
  // The entry keeps the root and the relative part separately, so a target outside the download
  // folder, or the folder itself, has no form in which it could be stored.
  if (!relative || relative->empty()) return fail("云端产物不在下载目录中");
  std::string stored_path = unicode::to_valid_utf8_lossy(*relative);
  std::replace(stored_path.begin(), stored_path.end(), '\\', '/');
  const std::string name = target.filename().native();
  // File names are raw bytes here; one that is not UTF-8 gives way to the item's display name.
  const std::string file_name = unicode::is_valid_utf8(name) ? name : item.display_name;
  const std::string extension = target.extension().native();
  // extension() includes the dot: ".pdf" is stored as "pdf", while no extension or a lone "."
  // becomes "file".
  const std::string file_type =
      extension.size() > 1 && unicode::is_valid_utf8(extension) ? extension.substr(1) : "file";
  // Capped at the largest signed 64-bit value, so the size still fits where it is handled as a
  // signed integer.
  const std::uint64_t size = std::min<std::uint64_t>(
      item.size_bytes, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
  const file_store::FileStorageRoot root{"cloudDownload", downloads.string(), std::string("云端下载")};
  auto existing = file_store::find_generated_file_value(store.root(), entry_id, conversation);
  if (!existing) return fail(existing.error());
  if (!*existing) {
    file_store::NewGeneratedFile file;
    file.file_id = entry_id;
    file.conversation_id = conversation;
    file.message_id = item.source_message_id;
    file.file_name = file_name;
    file.stored_path = stored_path;
    file.file_type = file_type;
    file.file_size = size;
    file.category = "artifact";
    file.version = 1;
    file.is_latest = true;
    if (auto added = store.add_file_entry(file, "workspace", root); !added) return added;
    if (auto keyed = store.set_generated_file_logical_key(entry_id, conversation, item.logical_key); !keyed)
      return keyed;
    return record_conversation_artifacts(store, conversation, entry_id, true);
  }
  // Links are rewritten before the entry is relocated, because the old place is worked out from
  // the entry as it was stored. If the rewrite fails, the entry has not been moved yet, and a
  // repeat can still find the old place.
  if (auto old_place = resolve_stored_artifact_path(store, conversation, **existing))
    if (file_store::changed_path(target_text, old_place->string()))
      if (auto moved =
              turn_host::rewrite_file_links_in_messages(store, paths.data_home, conversation, *old_place, target);
          !moved)
        return moved;
  if (auto relocated =
          store.relocate_generated_file(entry_id, conversation, item.source_message_id, file_name,
                                        stored_path, file_type, size, root, item.logical_key);
      !relocated)
    return relocated;
  return record_conversation_artifacts(store, conversation, entry_id, true);
}

}  // namespace tarvo::server::cloud_sync
