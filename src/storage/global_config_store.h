#pragma once
// Settings that belong to no account, as text values by key, in `config.json` of the `global` folder;
// the key `cloud_auth` lives in a file of its own under `auth`.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tarvo::storage {

namespace detail {
class ConfigFolderLock;
}

class GlobalConfigStore {
 public:
  // Creates the root and its `auth` folder; failures are left for later reads and writes to report.
  static GlobalConfigStore open(std::filesystem::path root);

  Result<std::optional<std::string>> get(std::string_view key) const;
  Status set(std::string_view key, std::string_view value);
  // Rewrites `config.json` also when the key was absent.
  Status remove(std::string_view key);

  const std::filesystem::path& root() const { return root_; }

 private:
  GlobalConfigStore(std::filesystem::path root, std::shared_ptr<detail::ConfigFolderLock> lock)
      : root_(std::move(root)), lock_(std::move(lock)) {}
  std::filesystem::path root_;
  // Shared by every store value of one folder, so writers in one process never share `config.json.tmp`.
  std::shared_ptr<detail::ConfigFolderLock> lock_;
};

}  // namespace tarvo::storage
