#include "server/cloud_sync/sync_state.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "common/sha256.h"
#include "common/unicode.h"
#include "server/cloud_sync/cloud_sync_paths.h"
#include "storage/fs_atomic.h"

namespace tarvo::server::cloud_storage {

namespace fs = std::filesystem;
using nlohmann::json;

fs::path sync_state_path(const fs::path& user_root) { return user_root / "cloud-storage" / "state.json"; }

namespace {

class FileSyncStateStore final : public SyncStateStore {
 public:
  json read(const fs::path& user_root) override {
    std::ifstream in(sync_state_path(user_root), std::ios::binary);
    if (!in) return json::object();
    std::stringstream text;
    text << in.rdbuf();
    json value = json::parse(text.str(), nullptr, false);
    return value.is_object() ? value : json::object();
  }
  Status write(const fs::path& user_root, const json& state) override {
    const fs::path path = sync_state_path(user_root);
    if (!path.has_parent_path()) return fail("云同步状态路径无父目录");
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return fail(ec.message());
    fs::path temporary = path;
    temporary.replace_extension("json.tmp");
    return storage::write_replacing(path, temporary, state.dump(2));
  }
};

const json& member(const json& state, const char* name) {
  static const json empty = json::object();
  auto it = state.find(name);
  return it != state.end() && it->is_object() ? *it : empty;
}

json& object_member(json& state, const char* name) {
  json& m = state[name];
  if (!m.is_object()) m = json::object();
  return m;
}

}  // namespace

std::shared_ptr<SyncStateStore> file_sync_state_store() { return std::make_shared<FileSyncStateStore>(); }

std::vector<std::string> item_local_sync_keys(const json& state, std::string_view item_id,
                                              std::optional<std::string> category,
                                              std::optional<std::string> logical_key) {
  std::vector<std::string> keys;
  for (const auto& [key, item] : member(state, "items").items()) {
    auto id = item.find("itemId");
    if (id != item.end() && id->is_string() && id->get_ref<const std::string&>() == item_id)
      keys.push_back(key);
  }
  for (const auto& [key, id] : member(state, "pendingCloudDeleteKeys").items())
    if (id.is_string() && id.get_ref<const std::string&>() == item_id) keys.push_back(key);
  if (keys.empty() && category && logical_key) {
    const std::string c(unicode::trim(*category));
    const std::string k(unicode::trim(*logical_key));
    static constexpr std::string_view kCategories[] = {"skill",    "memory",   "artifact",
                                                       "employee", "schedule", "conversation"};
    // The same key form as the sync engine's (category, line feed, logical key), so the retained key is
    // the one the next sync looks up.
    if (!k.empty() && std::find(std::begin(kCategories), std::end(kCategories), c) != std::end(kCategories))
      keys.push_back(c + "\n" + k);
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

void forget_item_state(json& state, const std::string& key) {
  object_member(state, "items").erase(key);
  object_member(state, "pendingUploads").erase(key);
  object_member(state, "pendingCloudDeleteKeys").erase(key);
  json& retained = state["locallyRetainedKeys"];
  if (!retained.is_array()) retained = json::array();
  if (std::find(retained.begin(), retained.end(), json(key)) == retained.end()) retained.push_back(key);
  std::sort(retained.begin(), retained.end());
}

void mark_pending_cloud_delete(json& state, const std::string& key, const std::string& item_id) {
  object_member(state, "pendingCloudDeleteKeys")[key] = item_id;
}

void remove_cloud_base_snapshot(const fs::path& user_root, std::string_view key) {
  std::error_code ec;
  fs::remove(user_root / "cloud-storage" / "bases" / (sha256_hex(key) + ".bin"), ec);
}

Status clear_local_execution_marker(const fs::path& user_root, std::string_view resource_type,
                                    std::string_view resource_id) {
  if (resource_type != "employee" && resource_type != "schedule") return fail("不支持的本地执行资源类型");
  if (auto valid = validate_cloud_record_id(resource_id); !valid) return valid;
  return remove_file_if_exists(local_execution_marker_path(user_root, resource_type, resource_id));
}

Status save_cloud_sync_preferences(const fs::path& user_root, const json& preferences) {
  const bool valid = preferences.is_object() && preferences.contains("mode") &&
                     preferences["mode"].is_string() && preferences.contains("selectedTypes") &&
                     preferences["selectedTypes"].is_array() &&
                     std::all_of(preferences["selectedTypes"].begin(), preferences["selectedTypes"].end(),
                                 [](const json& t) { return t.is_string(); });
  if (!valid) return fail("云同步偏好格式无效");
  const fs::path path = user_root / "cloud-storage" / "preferences.json";
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail(ec.message());
  json kept{{"mode", preferences["mode"]}, {"selectedTypes", preferences["selectedTypes"]}};
  return storage::write_atomic(path, kept.dump(2));
}

}  // namespace tarvo::server::cloud_storage
