#include "server/cloud_sync/sync_state_file.h"

#include <algorithm>
#include <system_error>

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

std::string serialize_sync_state(const SyncState& state) { return to_json_pretty(encode(state)); }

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
