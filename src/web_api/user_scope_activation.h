#pragma once
// Making one signed-in account the active user of the process: the legacy layouts are brought into the
// account's folder, its scope is activated, the file manager follows its workspace setting, and the two
// markers (scope.json in the user root, global/auth/active_account.json) name it. Run at start for the
// restored login and after every login.
#include <cstdint>
#include <filesystem>
#include <memory>

#include "common/result.h"

namespace tarvo::storage {
class CurrentUserStorage;
class FileManager;
}  // namespace tarvo::storage

namespace tarvo::web_api {

// The migrations only log their failures; the activation's failure is returned before anything else
// changes, and a failure writing a marker is returned after the scope is active. Blocking.
Status run_user_scope_migrations(std::int64_t tenant_id, std::int64_t user_id,
                                 std::shared_ptr<storage::CurrentUserStorage> user_storage,
                                 std::shared_ptr<storage::FileManager> file_manager,
                                 std::shared_ptr<const std::filesystem::path> data_home);

}  // namespace tarvo::web_api
