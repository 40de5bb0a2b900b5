#include "server/cloud_sync/sync_state_file.h"

#include <algorithm>
#include <system_error>
#include <vector>

#include "common/json.h"
#include "common/json_codec_sets.h"
#include "common/json_read_options.h"
#include "common/json_record.h"
#include "platform/files.h"
#include "storage/text_io.h"

namespace tarvo::server::cloud_sync {

namespace fs = std::filesystem;

fs::path sync_state_file(const fs::path& user_root) { return user_root / "cloud-storage" / "state.json"; }

std::optional<SyncState> parse_sync_state(std::string_view text) {
  // The three maps are keyed by item key, and a repeated key there keeps its later entry; a key repeated
  // anywhere else still refuses the whole file.
  static const JsonReadOptions options{{{"items"}, {"pendingUploads"}, {"pendingCloudDeleteKeys"}}};
  auto value = parse_json(text, options);
  if (!value) return std::nullopt;
  auto state = decode<SyncState>(*value);
  if (!state) return std::nullopt;
  return std::move(*state);
}

namespace {

// A keyed map as the codec writes it (keys in byte order), appended straight onto the object's entry list:
// the object's own insert looks every earlier key up first, and the state is written twice per uploaded
// item with thousands of entries in its maps.
template <class Map>
nlohmann::ordered_json encode_keyed_map(const Map& map) {
  using Entry = typename Map::value_type;
  std::vector<const Entry*> sorted;
  sorted.reserve(map.size());
  for (const auto& entry : map) sorted.push_back(&entry);
  std::sort(sorted.begin(), sorted.end(), [](const Entry* a, const Entry* b) { return a->first < b->first; });
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  nlohmann::ordered_json::object_t::Container& entries = object.get_ref<nlohmann::ordered_json::object_t&>();
  entries.reserve(sorted.size());
  for (const Entry* entry : sorted)
    entries.emplace_back(entry->first, JsonCodec<typename Map::mapped_type>::encode(entry->second));
  return object;
}

}  // namespace

std::string serialize_sync_state(const SyncState& state) {
  // The record writes the three keyed maps empty, in their places; they are filled in here.
  SyncState rest;
  rest.change_cursor = state.change_cursor;
  rest.ignored_revision = state.ignored_revision;
  rest.applied_deleted_item_ids = state.applied_deleted_item_ids;
  rest.locally_retained_keys = state.locally_retained_keys;
  nlohmann::ordered_json value = encode(rest);
  value["items"] = encode_keyed_map(state.items);
  value["pendingUploads"] = encode_keyed_map(state.pending_uploads);
  value["pendingCloudDeleteKeys"] = encode_keyed_map(state.pending_cloud_delete_keys);
  return to_json_pretty(value);
}

Result<SyncState> read_sync_state_for_update(const fs::path& path) {
  auto bytes = storage::read_file_bytes(path);
  if (!bytes) {
    if (platform::is_not_found(bytes.error())) return SyncState{};
    return fail(Error("读取云同步状态失败", bytes.error()));
  }
  return parse_sync_state(*bytes).value_or(SyncState{});
}

SyncState read_sync_state(const fs::path& path) {
  return read_sync_state_for_update(path).value_or(SyncState{});
}

Status write_sync_state(const fs::path& path, const SyncState& state) {
  if (!path.has_parent_path()) return fail(std::string(kStatePathWithoutParentText));
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail(platform::os_error(ec.value()));
  const std::string text = serialize_sync_state(state);
  fs::path temporary = path;
  temporary.replace_extension("json.tmp");
  {
    auto file = platform::File::create_truncate(temporary);
    if (!file) return fail(file.error());
    if (auto written = file->write_all(text); !written) return written;
  }
  // replace_file syncs the temporary file and then the folder: a crash never leaves an empty state that
  // would forget the keys kept locally or pending a cloud delete.
  return platform::replace_file(temporary, path);
}

void record_applied_deleted_item_id(SyncState& state, const std::string& id) {
  auto& ids = state.applied_deleted_item_ids;
  ids.erase(std::remove(ids.begin(), ids.end(), id), ids.end());
  ids.push_back(id);
  while (ids.size() > kAppliedDeletedIdLimit) ids.pop_front();
}

}  // namespace tarvo::server::cloud_sync
