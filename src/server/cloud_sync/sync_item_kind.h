#pragma once
// One rule record per kind of item the cloud sync carries, and the one list of them the shared steps go
// through: the size limits, how long a change settles before it is sent, and the kind's own work when its
// items are applied, committed as a preserved copy or deleted here. A category no record names is carried
// with the defaults below and is not applied.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "server/cloud_sync/local_scan.h"
#include "server/cloud_sync/remote_item.h"
#include "server/cloud_sync/remote_item_apply.h"
#include "server/projects/memory_projects.h"

namespace tarvo::storage::file_store {
class FileStore;
}

namespace tarvo::server::cloud_sync {

struct LocalItemsPassInput;
struct NestedSkillTarget;

struct SyncItemKind {
  // The category of its items, the first line of their state keys.
  std::string_view category;
  // The name the page gives its items (「同步的内容」, the cloud storage filter) and its place among the
  // kinds there (smaller first; after the built-in kinds unless given).
  std::string_view label;
  int label_position = 100;
  // Content above this many bytes is refused (none: no limit).
  std::optional<std::uint64_t> size_limit;
  // The largest text a three-way merge of its items reads.
  std::uint64_t merge_limit = 4u << 20;
  // How long a changed item stays unchanged before it is sent.
  std::chrono::seconds settle_time{120};
  // A sync the user asked for sends a change at once instead of letting it settle.
  bool sent_when_prompted = false;
  // Its items are records kept here under the id their logical key gives (a preserved copy under its
  // derived id), and their fingerprint is the record's as it stands here.
  bool record = false;
  // The key prefixes that mark its conflict and restore copies kept here (none: no prefix marks them).
  std::vector<std::string_view> conflict_copy_folders;
  std::vector<std::string_view> restore_copy_folders;
  // Its records run here and carry the managed, conflict and local execution markers of their category.
  bool execution_markers = false;
  // The kind of the item each of its items belongs to, named as their parent (an artifact's conversation;
  // none: they belong to none).
  const SyncItemKind& (*parent_kind)() = nullptr;
  // Runs work on its items: the ids a run holds are their logical keys, and a sync leaves those alone.
  bool held_by_runs = false;
  // A listing's change set that carries one of its items has the sync read the whole inventory, even a
  // sync of the cloud's side only (its items are mapped against the others).
  bool inventory_on_change = false;
  // A top-level item is the archive of a whole folder, refused above this many bytes when it comes down
  // (none: no such limit); its preserved copies are not.
  std::optional<std::uint64_t> archive_limit;
  // Its preserved copies from the cloud need a place here; one without waits as a held key.
  bool copies_need_place = false;
  // Among the kinds whose records run here, the one a resource type that names none is leased under.
  bool default_lease = false;
  // Files named by the messages of older versions are its items, indexed before the local scan when it is
  // selected.
  bool indexes_message_files = false;
  // Its items are the project memories that the memory buckets of older versions migrate into.
  bool project_memory = false;

  // The local file an item is applied to; an item with one is downloaded into a file (none: its items are
  // not files and come down into memory).
  Result<std::filesystem::path> (*file_target)(const projects::ProjectRoots& roots,
                                               const RemoteItem& item) = nullptr;
  // Downloaded content put in its local place (none: the category is refused).
  Status (*apply)(storage::file_store::FileStore& store, const UserScopePaths& paths, const RemoteItem& item,
                  std::string_view content) = nullptr;
  // A downloaded file put in its local place (none: copied to the item's file target).
  Status (*install_file)(storage::file_store::FileStore& store, const UserScopePaths& paths,
                         const RemoteItem& item, const std::filesystem::path& file) = nullptr;
  // The local side of an item deleted in the cloud; `key` is its original logical key when it has one.
  Status (*remove_local)(storage::file_store::FileStore& store, const UserScopePaths& paths,
                         const LocalSyncItem& item, const std::string& key, bool keep_generated) = nullptr;
  // A record's fingerprint from its local id (records only).
  Result<std::string> (*record_fingerprint)(storage::file_store::FileStore& store,
                                            const UserScopePaths& paths, const std::string& id) = nullptr;
  // The cloud item lacks relations the local item carries (none: it has none to lack).
  bool (*relationship_outdated)(const LocalSyncItem& local, const RemoteItem& remote) = nullptr;
  // Adds the keys of the items this item belongs to (a generated file's conversation); either side may be
  // missing. A sync that holds one of them holds this item as well.
  void (*related_keys)(const LocalSyncItem* local, const RemoteItem* remote,
                       std::set<std::string>& keys) = nullptr;
  // An item of a folder kept in the cloud as an item of its own by older clients: the folder's item and the
  // file's place here (none: it is no such item; a path error when its key does not join safely).
  Result<std::optional<NestedSkillTarget>> (*nested_item_target)(const std::filesystem::path& user_root,
                                                                 const RemoteItem& remote) = nullptr;
  // The name shown for one of its files found in a folder (none: the file's name).
  std::string (*file_display_name)(const std::filesystem::path& file, const std::string& file_name) = nullptr;
  // Its items here, appended to the local items pass's scan when its category is selected (none: it has no
  // items here); `local_scan_position` orders the kinds' items in the pass (smaller first).
  Status (*collect_local)(storage::file_store::FileStore& store, const LocalItemsPassInput& input,
                          LocalScan& scan) = nullptr;
  int local_scan_position = 0;
  // The size of the item here for the disk space plan (none: its scanned size).
  Result<std::uint64_t> (*local_size)(const std::filesystem::path& store_root,
                                      std::string_view logical_key) = nullptr;

  // When an uploaded item was kept by the cloud as a preserved copy: the state keys the move leaves behind
  // (taken before the copy is applied), the link of the copy's file once placed, and the move's own work
  // after the copy is in place (answering the copy's fingerprint when the move changed it).
  Result<std::vector<std::string>> (*copy_dropped_keys)(storage::file_store::FileStore& store,
                                                        const LocalSyncItem& local,
                                                        const RemoteItem& copy) = nullptr;
  Status (*copy_file_placed)(storage::file_store::FileStore& store, const UserScopePaths& paths,
                             const LocalSyncItem& local, const RemoteItem& copy,
                             const std::filesystem::path& target) = nullptr;
  Result<std::optional<std::string>> (*copy_moved)(storage::file_store::FileStore& store,
                                                   const UserScopePaths& paths, const LocalSyncItem& local,
                                                   const RemoteItem& copy) = nullptr;
};

// Every kind, skills first and conversations last.
const std::vector<const SyncItemKind*>& sync_item_kinds();
// Every kind as the page offers them: [{"category", "label"}] in their labels' order.
nlohmann::json sync_item_kind_list();
// The kind of a category; null for one no record names.
const SyncItemKind* find_sync_item_kind(std::string_view category);
// Whether the category is a record kind's.
bool is_record_category(std::string_view category);
// The category its items' parents have; empty when it names none.
std::string_view parent_category_of(std::string_view category);
// Whether runs hold the items of the category.
bool is_held_by_runs(std::string_view category);

// The id the item's record has here: a record's id from its logical key (the key itself when it gives
// none), any other item's own key.
std::string record_id_here(const RemoteItem& item);

namespace testing {
// Adds a kind to the list for the scope's life (the test build's own kinds).
class ScopedSyncItemKind {
 public:
  explicit ScopedSyncItemKind(const SyncItemKind& kind);
  ~ScopedSyncItemKind();
  ScopedSyncItemKind(const ScopedSyncItemKind&) = delete;
  ScopedSyncItemKind& operator=(const ScopedSyncItemKind&) = delete;

 private:
  const SyncItemKind* kind_;
};
}  // namespace testing

}  // namespace tarvo::server::cloud_sync
