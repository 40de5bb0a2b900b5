/*
 * Reduces a cloud change set, kept as untyped JSON, to the part still to be done, and settles
 * pending cloud deletes. scope_change_set filters by category and passes its result to
 * rebase_change_set, which drops what the sync state already covers and computes the totals again.
 * Array, size and conflict members of a wrong type read as empty, zero or false, so a malformed
 * set shrinks instead of failing. The later functions index remote items, gather the keys a change
 * touches and update the sync state in place.
 */
#include "server/cloud_sync/change_scoping.h"

#include <algorithm>
#include <limits>

#include "server/cloud_sync/sync_item_kind.h"
#include "server/cloud_sync/sync_item_rules.h"
#include "server/cloud_sync/sync_state.h"
#include "server/cloud_sync/sync_state_file.h"

namespace tarvo::server::cloud_sync {

using nlohmann::json;

namespace {

// Returns a reference into `set` or to one shared empty array, so callers can loop without checks.
// It must not be used after the member in `set` is replaced.
const json& array_member(const json& set, const char* name) {
  static const json empty = json::array();
  if (!set.is_object()) return empty;
  auto it = set.find(name);
  return it != set.end() && it->is_array() ? *it : empty;
}

const std::string* text_member(const json& element, const char* name) {
  if (!element.is_object()) return nullptr;
  auto it = element.find(name);
  return it != element.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// Negative, fractional or missing sizes count as 0. The object test is repeated before `it` is
// used, because for a non-object `it` is only an end iterator.
std::uint64_t size_of(const json& element) {
  auto it = element.is_object() ? element.find("sizeBytes") : element.end();
  return element.is_object() && it != element.end() && it->is_number_unsigned() ? it->get<std::uint64_t>()
                                                                                : 0;
}

bool conflicted(const json& element) {
  auto it = element.is_object() ? element.find("hasConflict") : element.end();
  return element.is_object() && it != element.end() && it->is_boolean() && it->get<bool>();
}

// The objects of the array whose "id" is one of the ids.
json with_id_in(const json& array, const std::unordered_set<std::string>& ids) {
  json kept = json::array();
  for (const auto& element : array) {
    const std::string* id = text_member(element, "id");
    if (id != nullptr && ids.contains(*id)) kept.push_back(element);
  }
  return kept;
}

// The id texts of the array that are among the ids.
json ids_in(const json& array, const std::unordered_set<std::string>& ids) {
  json kept = json::array();
  for (const auto& id : array)
    if (id.is_string() && ids.contains(id.get<std::string>())) kept.push_back(id);
  return kept;
}

// The state is keyed by item key, not by cloud id, so finding an id takes a walk over all items.
bool synced_id(const SyncState& state, const std::string& id) {
  for (const auto& [key, synced] : state.items)
    if (synced.item_id == id) return true;
  return false;
}

}  // namespace

json scope_change_set(json c, const std::unordered_set<std::string>& selected, const SyncState& state) {
  if (!c.is_object()) return c;
  // A bare deleted id does not tell its category. The unscoped deletedItems and the sync state are
  // the two sources from which it can be found, so the look-ups are built before anything is
  // filtered.
  const DeletedIdLookups lookups = deleted_id_lookups(&array_member(c, "deletedItems"), state);
  json items = json::array();
  for (const auto& element : array_member(c, "items")) {
    const std::string* category = text_member(element, "category");
    if (category != nullptr && selected.contains(*category)) items.push_back(element);
  }
  std::unordered_set<std::string> deleted;
  for (const auto& id : array_member(c, "deletedItemIds"))
    select_deleted_id_by_category(id, lookups, selected, deleted);
  json deleted_items = with_id_in(array_member(c, "deletedItems"), deleted);
  json retained = ids_in(array_member(c, "retainLocalDeletedItemIds"), deleted);
  std::uint64_t bytes = 0;
  bool conflicts = false;
  for (const auto& element : items) {
    bytes += size_of(element);
    conflicts = conflicts || conflicted(element);
  }
  for (const auto& element : deleted_items) conflicts = conflicts || conflicted(element);
  const std::uint64_t count = items.size() + deleted.size();
  // Unsigned addition wraps round on overflow; a sum smaller than one of its parts shows that, and
  // the count is then pinned to the maximum.
  c["changedItemCount"] = count < items.size() ? std::numeric_limits<std::uint64_t>::max() : count;
  c["estimatedDownloadBytes"] = bytes;
  c["hasConflicts"] = conflicts;
  // The arrays in `c` are replaced only now, since the filters above read the originals.
  c["items"] = std::move(items);
  c["deletedItems"] = std::move(deleted_items);
  // Taken from a set, so duplicate ids are merged and their order is unspecified.
  c["deletedItemIds"] = deleted;
  c["retainLocalDeletedItemIds"] = std::move(retained);
  return rebase_change_set(std::move(c), state);
}

// An item stays unless remote_value_in_sync finds it already covered. A deletion stays if it has
// not been applied and some item in the state still carries its id: from [a, b, c] with a applied
// and c unknown to the state, only b is left, and deletedItems and the retained ids are cut down
// to b as well.
json rebase_change_set(json c, const SyncState& state) {
  if (!c.is_object()) return c;
  json items = json::array();
  for (const auto& element : array_member(c, "items"))
    if (!remote_value_in_sync(element, state)) items.push_back(element);
  json deleted_ids = json::array();
  // `deleted_ids` keeps the order of the input for the result, while `open` serves the membership
  // tests below.
  std::unordered_set<std::string> open;
  for (const auto& id : array_member(c, "deletedItemIds")) {
    if (!id.is_string()) continue;
    const auto& text = id.get_ref<const std::string&>();
    const bool applied =
        std::find(state.applied_deleted_item_ids.begin(), state.applied_deleted_item_ids.end(), text) !=
        state.applied_deleted_item_ids.end();
    if (applied || !synced_id(state, text)) continue;
    deleted_ids.push_back(id);
    open.insert(text);
  }
  json deleted_items = with_id_in(array_member(c, "deletedItems"), open);
  json retained = ids_in(array_member(c, "retainLocalDeletedItemIds"), open);
  std::uint64_t bytes = 0;
  bool conflicts = false;
  std::unordered_set<std::string> devices;
  auto note_devices = [&devices](const json& element) {
    if (const std::string* device = text_member(element, "sourceDeviceId")) devices.insert(*device);
    for (const auto& id : array_member(element, "contributingDeviceIds"))
      if (id.is_string()) devices.insert(id.get<std::string>());
  };
  for (const auto& element : items) {
    bytes += size_of(element);
    conflicts = conflicts || conflicted(element);
    note_devices(element);
  }
  for (const auto& element : deleted_items) {
    conflicts = conflicts || conflicted(element);
    note_devices(element);
  }
  // The device list is narrowed only when the remaining elements name at least one device;
  // otherwise it stays as it came.
  if (!devices.empty()) c["sourceDevices"] = with_id_in(array_member(c, "sourceDevices"), devices);
  c["changedItemCount"] = items.size() + deleted_ids.size();
  c["estimatedDownloadBytes"] = bytes;
  c["hasConflicts"] = conflicts;
  c["items"] = std::move(items);
  c["deletedItems"] = std::move(deleted_items);
  c["deletedItemIds"] = std::move(deleted_ids);
  c["retainLocalDeletedItemIds"] = std::move(retained);
  return c;
}

std::optional<std::uint64_t> pending_change_count(const std::optional<json>& c,
                                                  const std::optional<std::string>& ignored) {
  if (!c) return std::nullopt;
  if (!c->is_object()) return 0;
  // Ignoring applies to exactly one revision: as soon as latestRevision differs, the count shows
  // again.
  if (ignored) {
    auto latest = c->find("latestRevision");
    if (latest != c->end() && latest->is_string() && latest->get_ref<const std::string&>() == *ignored)
      return 0;
  }
  auto count = c->find("changedItemCount");
  return count != c->end() && count->is_number_unsigned() ? count->get<std::uint64_t>() : 0;
}

bool change_set_needs_inventory(const json& c) {
  for (const char* name : {"items", "deletedItems"})
    for (const auto& element : array_member(c, name)) {
      const std::string* category = text_member(element, "category");
      if (category == nullptr) continue;
      const SyncItemKind* kind = find_sync_item_kind(*category);
      if (kind != nullptr && kind->inventory_on_change) return true;
    }
  return false;
}

RemoteIndex build_remote_index(const std::vector<RemoteItem>& items,
                               const std::unordered_set<std::string>& selected) {
  RemoteIndex index;
  for (const auto& item : items)
    if (selected.contains(item.category)) index[item_key(item)] = item;
  return index;
}

std::unordered_set<std::string> collect_text_set(const json* array) {
  std::unordered_set<std::string> out;
  if (array == nullptr || !array->is_array()) return out;
  for (const auto& element : *array) collect_string_values(element, out);
  return out;
}

// The state may file a cloud id under another key than the index does. If the index has key k2
// with id 7 and the state has k1 with id 7, both k1 and k2 are returned, so the old place is
// looked at too.
std::unordered_set<std::string> keys_touched_by_changes(const RemoteIndex& index, const SyncState& state,
                                                        const std::unordered_set<std::string>& deleted) {
  std::unordered_set<std::string> ids, keys;
  for (const auto& [key, item] : index) {
    ids.insert(item.id);
    keys.insert(key);
  }
  for (const auto& [key, synced] : state.items)
    if (deleted.contains(synced.item_id) || ids.contains(synced.item_id)) keys.insert(key);
  return keys;
}

// Settles each pending delete of a selected category in one of three ways. If the cloud lists the
// id as deleted, or a complete inventory lacks the key, the item's state is forgotten and the key
// reported. If a complete inventory still has it, only the pending mark goes. With an incomplete
// inventory, absence proves nothing and the mark stays. The index must cover the selected
// categories, or their items would look deleted.
PendingDeletesSettled reconcile_pending_cloud_deletes(SyncState& state, const RemoteIndex& index,
                                                      const std::unordered_set<std::string>& deleted,
                                                      bool complete,
                                                      const std::unordered_set<std::string>& selected) {
  PendingDeletesSettled out;
  // A copy is walked because the loop erases from the map itself, which would invalidate the
  // iterator in use.
  const std::vector<std::pair<std::string, std::string>> snapshot(state.pending_cloud_delete_keys.begin(),
                                                                  state.pending_cloud_delete_keys.end());
  for (const auto& [key, item_id] : snapshot) {
    if (!selected.contains(std::string(item_key_category(key)))) continue;
    if (deleted.contains(item_id) || (complete && !index.contains(key))) {
      forget_item_state(state, key);
      out.removed_keys.push_back(key);
      out.changed = true;
    } else if (complete) {
      state.pending_cloud_delete_keys.erase(key);
      out.changed = true;
    }
  }
  return out;
}

}  // namespace tarvo::server::cloud_sync
