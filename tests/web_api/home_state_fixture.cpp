/*
 * Builds a web API state over a given home directory: the file store is opened first, then the
 * state is made from it and its storage members are filled in.
 */
#include "home_state_fixture.h"

#include "common/async/run_blocking.h"
#include "common/async/task.h"

namespace tarvo::web_api::test {

async::Task<Result<std::shared_ptr<WebApiState>>> home_web_api_state(std::filesystem::path home,
                                                                     HostEventSender events,
                                                                     WebApiBootstrap boot) {
  boot.data_home = home;
  // Captures its own copy of the path, since home is still needed after the await.
  auto open = [home] { return storage::file_store::FileStore::open(home); };
  auto root = co_await async::run_blocking(std::move(open));
  if (!root) co_return tl::unexpected(root.error());
  boot.root_store = *root;
  auto api = make_web_api_state(std::move(boot), std::move(events));
  core(*api).data_home = std::make_shared<const std::filesystem::path>(home);
  core(*api).user_storage = std::make_shared<storage::CurrentUserStorage>(core(*api).data_home);
  // Needs root_store and user_storage already set, because it copies both pointers.
  core(*api).store_resolver =
      std::make_shared<StoreResolver>(StoreResolver{core(*api).boot.root_store, core(*api).user_storage});
  core(*api).file_manager = std::make_shared<storage::FileManager>(home);
  co_return api;
}

}  // namespace tarvo::web_api::test
