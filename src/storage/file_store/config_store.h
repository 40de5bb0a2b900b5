#pragma once
// The store configuration map (config.json of the store root) as an interface.
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tarvo::storage::file_store {

class ConfigStore {
 public:
  virtual ~ConfigStore() = default;

  virtual Result<std::optional<std::string>> get_config_value(std::string_view key) = 0;
  virtual Status set_config_value(std::string_view key, std::string_view value) = 0;
  virtual Result<std::map<std::string, std::string>> read_config() = 0;
  virtual Result<std::map<std::string, std::string>> list_config_with_prefix(std::string_view prefix) = 0;
  virtual Status remove_config_value(std::string_view key) = 0;
};

}  // namespace tarvo::storage::file_store
