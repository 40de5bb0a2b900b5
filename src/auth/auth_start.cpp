#include "auth/auth_start.h"

#include "common/async/task.h"
#include "logging.h"
#include "storage/crypto.h"
#include "storage/global_config_store.h"

namespace tarvo::auth {

async::Task<std::shared_ptr<AuthManager>> start_auth_manager(
    std::shared_ptr<storage::GlobalConfigStore> global_store,
    std::shared_ptr<const storage::SecureStorage> master_key, std::filesystem::path data_home,
    std::string owner) {
  auto manager =
      AuthManager::create(std::move(global_store), std::move(master_key), data_home, std::move(owner));
  co_await manager->restore_cloud_auth();
  co_return manager;
}

async::Task<std::shared_ptr<AuthManager>> start_auth_manager(std::filesystem::path data_home,
                                                             std::string owner) {
  auto store =
      std::make_shared<storage::GlobalConfigStore>(storage::GlobalConfigStore::open(data_home / "global"));
  std::shared_ptr<const storage::SecureStorage> key;
  if (auto loaded = storage::load_master_key(data_home / "crypto"); loaded) {
    key = std::move(*loaded);
  } else {
    TLOG_ERROR("app_lib::auth", "master key unavailable, the cloud login will not be stored: {}",
               loaded.error().full_text());
  }
  co_return co_await start_auth_manager(std::move(store), std::move(key), std::move(data_home),
                                        std::move(owner));
}

}  // namespace tarvo::auth
