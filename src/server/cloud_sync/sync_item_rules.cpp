/*
 * Compares what a change listing from the cloud says with the sync state kept here, and picks out
 * the items and deletions that still need work. Listings are handled as raw JSON: a missing array
 * yields nothing, and an element of the wrong shape is passed over or counts as not in sync,
 * without an error. Deletions carry only an id, so finding their category takes lookups built
 * first by deleted_id_lookups and then asked once per id by select_deleted_id_by_category.
 */
#include "server/cloud_sync/sync_item_rules.h"

#include <nlohmann/json.hpp>

#include "server/cloud_sync/sync_item_kind.h"
#include "server/cloud_sync/sync_state_file.h"

namespace tarvo::server::cloud_sync {

namespace {

template <class Test>
std::vector<nlohmann::json> values_where(const nlohmann::json* source, Test test) {
  std::vector<nlohmann::json> out;
  if (source == nullptr || !source->is_array()) return out;
  for (const auto& element : *source)
    if (test(element)) out.push_back(element);
  return out;
}

// The pointer leads into the JSON value itself, so it holds only while that value lives unchanged;
// null covers a non-object, a missing member and a non-string alike.
const std::string* string_member(const nlohmann::json& value, const char* name) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(name);
  return it != value.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

}  // namespace

std::string_view item_key_category(std::string_view key) {
  const auto feed = key.find('\n');
  // The view points into the caller's text. For "a\nb\nc" it is "a"; a key that starts with a line
  // feed also gives "", just like one without any.
  return feed == std::string_view::npos ? std::string_view() : key.substr(0, feed);
}

bool synced_matches_remote_meta(const SyncedItem& synced, const RemoteItem& remote) {
  return synced.has_conflict == remote.has_conflict && synced.copy_kind == effective_copy_kind(remote) &&
         synced.relationship_fingerprint == relationship_fingerprint(remote);
}

bool remote_value_in_sync(const nlohmann::json& value, const SyncState& state) {
  auto remote = remote_item_from_json(value);
  // A value that does not decode counts as not in sync, so item_values_not_in_sync keeps it in its
  // result instead of dropping it silently.
  if (!remote) return false;
  auto it = state.items.find(item_key(*remote));
  if (it == state.items.end()) return false;
  // The key alone is not enough: an entry under the same key with another id or revision describes
  // a different cloud state.
  if (it->second.item_id != remote->id || it->second.revision != remote->revision) return false;
  return synced_matches_remote_meta(it->second, *remote);
}

bool deleted_id_recorded(const nlohmann::json& value, const SyncState& state) {
  if (!value.is_string()) return false;
  const auto& id = value.get_ref<const std::string&>();
  // The applied list is asked first, so an id it holds counts as recorded even while a state entry
  // still carries it. Past this loop, a matching entry means the deletion is still to be done, and
  // an id nobody knows has nothing left to delete.
  for (const auto& applied : state.applied_deleted_item_ids)
    if (applied == id) return true;
  for (const auto& [key, synced] : state.items)
    if (synced.item_id == id) return false;
  return true;
}

bool is_legacy_memory_project_item(const RemoteItem& item, std::string_view project_key) {
  if (item.parent_category == "legacy-memory-project" && item.parent_logical_key &&
      *item.parent_logical_key == project_key)
    return true;
  for (const auto& bucket : item.legacy_memory_buckets)
    if (bucket == project_key) return true;
  return false;
}

std::optional<std::uint64_t> sync_content_size_limit(std::string_view category) {
  const SyncItemKind* kind = find_sync_item_kind(category);
  // None can mean an unknown category or a kind without a limit; the size check lets both through.
  return kind != nullptr ? kind->size_limit : std::nullopt;
}

Status check_sync_content_size(std::string_view category, std::uint64_t size) {
  const auto limit = sync_content_size_limit(category);
  // The limit itself still passes: with 4194304 bytes allowed, 4194304 is accepted and 4194305
  // refused, and the message shows 4194304 / 1048576 = 4.
  if (!limit || size <= *limit) return {};
  return fail(std::string(category) + " 云同步内容超过 " + std::to_string(*limit / 1048576) + " MiB 限制");
}

std::vector<nlohmann::json> item_values_with_id_in(const nlohmann::json* source,
                                                   const std::unordered_set<std::string>& ids) {
  return values_where(source, [&ids](const nlohmann::json& element) {
    const std::string* id = string_member(element, "id");
    return id != nullptr && ids.contains(*id);
  });
}

std::vector<nlohmann::json> item_values_with_category_in(const nlohmann::json* source,
                                                         const std::unordered_set<std::string>& categories) {
  return values_where(source, [&categories](const nlohmann::json& element) {
    const std::string* category = string_member(element, "category");
    return category != nullptr && categories.contains(*category);
  });
}

std::vector<nlohmann::json> item_values_not_in_sync(const nlohmann::json* source, const SyncState& state) {
  return values_where(
      source, [&state](const nlohmann::json& element) { return !remote_value_in_sync(element, state); });
}

std::vector<std::string> unrecorded_deleted_ids(const nlohmann::json* source, const SyncState& state) {
  std::vector<std::string> out;
  // The string test must come first: deleted_id_recorded answers false for a non-string, which
  // would then reach get<std::string>() below and throw.
  for (const auto& element : values_where(source, [&state](const nlohmann::json& e) {
         return e.is_string() && !deleted_id_recorded(e, state);
       }))
    out.push_back(element.get<std::string>());
  return out;
}

void collect_string_values(const nlohmann::json& value, std::unordered_set<std::string>& out) {
  if (value.is_string()) out.insert(value.get<std::string>());
}

DeletedIdLookups deleted_id_lookups(const nlohmann::json* deleted_items, const SyncState& state) {
  DeletedIdLookups lookups;
  if (deleted_items != nullptr && deleted_items->is_array()) {
    for (const auto& entry : *deleted_items) {
      const std::string* id = string_member(entry, "id");
      const std::string* category = string_member(entry, "category");
      // An entry lacking either text is left out, so its id can still be resolved through the
      // synced items. When an id is listed twice, the later category wins.
      if (id != nullptr && category != nullptr) lookups.deleted_items[*id] = *category;
    }
  }
  for (const auto& [key, synced] : state.items) {
    std::optional<std::string> category;
    // item_key_category gives "" both for a key without a line feed and for an empty category, so
    // the line feed is checked separately to keep "no category" apart.
    if (key.find('\n') != std::string::npos) category = std::string(item_key_category(key));
    lookups.synced_items[synced.item_id] = std::move(category);
  }
  return lookups;
}

void select_deleted_id_by_category(const nlohmann::json& value, const DeletedIdLookups& lookups,
                                   const std::unordered_set<std::string>& selected,
                                   std::unordered_set<std::string>& out) {
  if (!value.is_string()) return;
  const auto& id = value.get_ref<const std::string&>();
  std::optional<std::string> category;
  // The listing outranks the state: an id listed under an unselected category stays out even if
  // its synced key has a selected one.
  if (auto listed = lookups.deleted_items.find(id); listed != lookups.deleted_items.end()) {
    category = listed->second;
  } else if (auto synced = lookups.synced_items.find(id); synced != lookups.synced_items.end()) {
    category = synced->second;
  }
  // An id found in neither lookup, or synced under a key without a category, is not selected.
  if (category && selected.contains(*category)) out.insert(id);
}

}  // namespace tarvo::server::cloud_sync
