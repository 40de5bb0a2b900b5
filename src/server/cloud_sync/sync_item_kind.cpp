/*
 * Answers what the sync may do with a category by looking it up in one process-wide list of kind
 * pointers. Lookups walk the list in order, so the first kind naming a category wins, and a
 * category without a kind gets a neutral answer: null, false or an empty text. The testing scope
 * changes that same list, so its kind shows up in every lookup while the scope lives.
 */
#include "server/cloud_sync/sync_item_kind.h"

#include <algorithm>

#include "server/cloud_sync/kinds/kinds.h"
#include "server/cloud_sync/record_copy_ids.h"

namespace tarvo::server::cloud_sync {

namespace {

std::vector<const SyncItemKind*>& registered_kinds() {
  static std::vector<const SyncItemKind*> listed = {TARVO_SYNC_ITEM_KINDS(TARVO_SYNC_ITEM_KIND_ENTRY)};
  return listed;
}

}  // namespace

const std::vector<const SyncItemKind*>& sync_item_kinds() { return registered_kinds(); }

nlohmann::json sync_item_kind_list() {
  std::vector<const SyncItemKind*> shown = sync_item_kinds();
  // Sorts a copy, since the shared list's own order is the one lookups follow. The sort is stable,
  // so kinds left at the default position 100 keep their listed order.
  std::stable_sort(shown.begin(), shown.end(), [](const SyncItemKind* a, const SyncItemKind* b) {
    return a->label_position < b->label_position;
  });
  nlohmann::json list = nlohmann::json::array();
  for (const SyncItemKind* kind : shown) {
    // A kind without a label is offered under its category's name rather than as an empty box.
    const std::string_view label = kind->label.empty() ? kind->category : kind->label;
    list.push_back({{"category", kind->category}, {"label", label}});
  }
  return list;
}

const SyncItemKind* find_sync_item_kind(std::string_view category) {
  for (const SyncItemKind* kind : sync_item_kinds())
    if (kind->category == category) return kind;
  return nullptr;
}

bool is_record_category(std::string_view category) {
  const SyncItemKind* kind = find_sync_item_kind(category);
  return kind != nullptr && kind->record;
}

std::string_view parent_category_of(std::string_view category) {
  const SyncItemKind* kind = find_sync_item_kind(category);
  return kind != nullptr && kind->parent_kind != nullptr ? kind->parent_kind().category : std::string_view();
}

bool is_held_by_runs(std::string_view category) {
  const SyncItemKind* kind = find_sync_item_kind(category);
  return kind != nullptr && kind->held_by_runs;
}

std::string record_id_here(const RemoteItem& item) {
  if (!is_record_category(item.category)) return item.logical_key;
  // A record whose key yields no local id falls back to the key, so callers get an id without
  // handling an error.
  auto id = local_record_id(item.logical_key);
  return id ? *id : item.logical_key;
}

namespace testing {

// Only the address is kept, so the kind must outlive the scope.
ScopedSyncItemKind::ScopedSyncItemKind(const SyncItemKind& kind) : kind_(&kind) {
  registered_kinds().push_back(kind_);
}

ScopedSyncItemKind::~ScopedSyncItemKind() {
  auto& kinds = registered_kinds();
  // Removal goes by address and takes every matching entry, so one kind object belongs in one
  // scope at a time.
  kinds.erase(std::remove(kinds.begin(), kinds.end(), kind_), kinds.end());
}

}  // namespace testing

}  // namespace tarvo::server::cloud_sync
