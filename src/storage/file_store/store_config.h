#pragma once
// The store configuration map, config.json in a store root: text keys to text values, written whole with a
// kept backup. Also the folders of the store's shared cognitive area.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tarvo::storage::file_store {

using StoreConfigMap = std::map<std::string, std::string>;

// The key's value from config.json in `folder`, or none; read failures as the general error value.
Result<std::optional<std::string>> get_store_config_value(const std::filesystem::path& folder,
                                                          std::string_view key);
// The whole map (empty without config.json).
Result<StoreConfigMap> read_store_config(const std::filesystem::path& folder);
// Pretty with two spaces, no line break at the end, "{}" for an empty map; backup copy, temporary, replace.
Status write_store_config_map(const std::filesystem::path& config_path, const StoreConfigMap& map);

// root/shared/cognitive.
std::filesystem::path shared_cognitive_dir(const std::filesystem::path& root);
// Creates cognitive/daily and cognitive/archive with their parents.
Status ensure_cognitive_dirs(const std::filesystem::path& root);

}  // namespace tarvo::storage::file_store
