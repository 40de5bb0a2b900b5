#pragma once
// The web API state the route fixtures serve from: a temporary data home whose file store is the root
// store, a user scope that sign-in activates, the store resolver over both and the file manager.
#include <filesystem>
#include <memory>

#include "common/async/run_blocking.h"
#include "common/async/task.h"
#include "common/result.h"
#include "storage/current_user_storage.h"
#include "storage/file_manager.h"
#include "storage/file_store/file_store.h"
#include "web_api/api_core.h"

namespace tarvo::web_api::test {

// `boot` brings what a fixture adds (a master key, an auth manager); its data home and root store are set
// here. Awaited from a bootstrap hook: opening the store seeds its files, on the blocking pool.
inline async::Task<Result<std::shared_ptr<WebApiState>>> home_web_api_state(std::filesystem::path home,
                                                                            HostEventSender events,
                                                                            WebApiBootstrap boot) {
  boot.data_home = home;
  auto open = [home] { return storage::file_store::FileStore::open(home); };
  auto root = co_await async::run_blocking(std::move(open));
  if (!root) co_return tl::unexpected(root.error());
  boot.root_store = *root;
  auto api = make_web_api_state(std::move(boot), std::move(events));
  core(*api).data_home = std::make_shared<const std::filesystem::path>(home);
  core(*api).user_storage = std::make_shared<storage::CurrentUserStorage>(core(*api).data_home);
  core(*api).store_resolver =
      std::make_shared<StoreResolver>(StoreResolver{core(*api).boot.root_store, core(*api).user_storage});
  core(*api).file_manager = std::make_shared<storage::FileManager>(home);
  co_return api;
}

}  // namespace tarvo::web_api::test
