#include "auth/auth_start.h"

#include <stdexcept>

#include "common/async/run_blocking.h"
#include "common/async/task.h"
#include "logging/logging.h"
#include "storage/crypto.h"
#include "storage/global_config_store.h"

namespace tarvo::auth {

async::Task<std::shared_ptr<AuthManager>> start_auth_manager(
    std::shared_ptr<storage::GlobalConfigStore> global_store,
    std::shared_ptr<const storage::SecureStorage> master_key, std::filesystem::path data_home,
    std::string owner) {
  // The device id may be written (and synced) and the credential lock opened: work for the blocking pool.
  auto create = [global_store = std::move(global_store), master_key = std::move(master_key), data_home,
                 owner = std::move(owner)]() mutable {
    return AuthManager::create(std::move(global_store), std::move(master_key), data_home, std::move(owner));
  };
  auto created = co_await async::run_blocking(std::move(create));
  if (!created) throw std::runtime_error(created.error().full_text());
  auto manager = std::move(*created);
  co_await manager->restore_cloud_auth();
  co_return manager;
}

async::Task<std::shared_ptr<AuthManager>> start_auth_manager(std::filesystem::path data_home,
                                                             std::string owner) {
  struct Stores {
    std::shared_ptr<storage::GlobalConfigStore> store;
    std::shared_ptr<const storage::SecureStorage> key;
  };
  // Opening them may create the folders and write a new key.
  auto open = [data_home] {
    Stores out;
    out.store =
        std::make_shared<storage::GlobalConfigStore>(storage::GlobalConfigStore::open(data_home / "global"));
    if (auto loaded = storage::load_master_key(data_home / "crypto"); loaded) {
      out.key = std::move(*loaded);
    } else {
      TLOG_ERROR("app_lib::auth", "master key unavailable, the cloud login will not be stored: {}",
                 loaded.error().full_text());
    }
    return out;
  };
  auto opened = co_await async::run_blocking(std::move(open));
  if (!opened) throw std::runtime_error(opened.error().full_text());
  co_return co_await start_auth_manager(std::move(opened->store), std::move(opened->key),
                                        std::move(data_home), std::move(owner));
}

}  // namespace tarvo::auth
