#pragma once
// The cloud login at the start of a host: the web API server's start (owner "web-api") and the agent runtime
// bootstrap (owner "cli") create their manager here, with the stored login restored.
#include <filesystem>
#include <memory>
#include <string>

#include "auth/auth_manager.h"

namespace tarvo::auth {

// Creates the manager (device id, lock file, HTTP client) and restores the stored login into it; a broken
// stored login is removed under the credential lock, so the next start asks for a new login.
async::Task<std::shared_ptr<AuthManager>> start_auth_manager(
    std::shared_ptr<storage::GlobalConfigStore> global_store,
    std::shared_ptr<const storage::SecureStorage> master_key, std::filesystem::path data_home,
    std::string owner);

// The same over the data home's own stores: the global configuration in `global` and the master key in
// `crypto` (a key that cannot be loaded is logged and left absent: the stored login is then not written).
async::Task<std::shared_ptr<AuthManager>> start_auth_manager(std::filesystem::path data_home,
                                                             std::string owner);

}  // namespace tarvo::auth
