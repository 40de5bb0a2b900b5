/*
 * Reads and changes the configuration map of a store root and creates the folders of the shared
 * cognitive area. Reads load the map from the folder each time, with no cache in between. Changes
 * go through change_config, which holds the writer mutex while it loads the map, edits it and
 * writes it back whole.
 */
#include "storage/file_store/store_config.h"

#include <system_error>

#include <nlohmann/json.hpp>

#include "common/json.h"
#include "platform/files.h"
#include "storage/file_store/file_store.h"
#include "storage/file_store/json_backup.h"

namespace tarvo::storage::file_store {

namespace fs = std::filesystem;

namespace {

// Gives read failures the store's I/O error form, so the public readers below report them alike.
Result<StoreConfigMap> read_map(const fs::path& folder) {
  auto map = read_store_config_map(folder);
  if (!map) return fail(FileStoreError::io(map.error()).to_error());
  return std::move(*map);
}

}  // namespace

Result<std::optional<std::string>> get_store_config_value(const fs::path& folder, std::string_view key) {
  auto map = read_map(folder);
  if (!map) return fail(map.error());
  auto found = map->find(std::string(key));
  // A missing key is a success with no value, distinct from a key stored with empty text.
  if (found == map->end()) return std::optional<std::string>();
  return std::optional<std::string>(found->second);
}

Result<StoreConfigMap> read_store_config(const fs::path& folder) { return read_map(folder); }

Status write_store_config_map(const fs::path& config_path, const StoreConfigMap& map) {
  std::string text;
  // An exception while encoding becomes an error value, and it happens before the file is touched.
  try {
    text = to_json_pretty(nlohmann::json(map));
  } catch (const std::exception& e) {
    return fail(invalid_data(e.what()));
  }
  return detail::write_text_with_backup(config_path, text);
}

fs::path shared_cognitive_dir(const fs::path& root) { return root / "shared" / "cognitive"; }

// Folders that already exist count as success, so this can be repeated. It stops at the first
// failure, which may leave `daily` without `archive`.
Status ensure_cognitive_dirs(const fs::path& root) {
  for (const char* sub : {"daily", "archive"}) {
    std::error_code ec;
    fs::create_directories(shared_cognitive_dir(root) / sub, ec);
    if (ec) return fail(FileStoreError::io(platform::os_error(ec.value())).to_error());
  }
  return {};
}

Result<std::optional<std::string>> FileStore::get_config_value(std::string_view key) const {
  return get_store_config_value(root_, key);
}

Result<StoreConfigMap> FileStore::read_config() const { return read_store_config(root_); }

Result<StoreConfigMap> FileStore::list_config_with_prefix(std::string_view prefix) const {
  auto map = read_store_config(root_);
  if (!map) return fail(map.error());
  StoreConfigMap out;
  // The match is plain and case-sensitive: "ui." keeps "ui.theme" but not "uix". An empty prefix
  // keeps every key.
  for (auto& [key, value] : *map)
    if (std::string_view(key).starts_with(prefix)) out.emplace(key, value);
  return out;
}

namespace {

template <class Change>
Status change_config(async::PoisonMutex<std::monostate>& mutex, const fs::path& root, Change&& change) {
  // The lock must cover both the read and the write. Otherwise two callers could load the same
  // map, and the later write would drop the earlier one's key.
  auto guard = mutex.lock("file store lock poisoned");
  if (!guard) return fail(guard.error());
  auto map = read_store_config(root);
  // Stopping here keeps an unreadable configuration from being replaced by a map holding just the
  // new change.
  if (!map) return fail(map.error());
  change(*map);
  if (auto written = write_store_config_map(root / "config.json", *map); !written)
    return fail(FileStoreError::io(written.error()).to_error());
  return {};
}

}  // namespace

Status FileStore::set_config_value(std::string_view key, std::string_view value) {
  return change_config(*writer_mutex_, root_, [&](StoreConfigMap& map) {
    map.insert_or_assign(std::string(key), std::string(value));
  });
}

Status FileStore::remove_config_value(std::string_view key) {
  // Removing an absent key succeeds, and the unchanged map is still written back.
  return change_config(*writer_mutex_, root_, [&](StoreConfigMap& map) { map.erase(std::string(key)); });
}

}  // namespace tarvo::storage::file_store
