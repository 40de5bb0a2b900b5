#pragma once
// The web API state the route fixtures serve from: a temporary data home whose file store is the root
// store, a user scope that sign-in activates, the store resolver over both and the file manager.
#include <filesystem>
#include <memory>

#include "common/result.h"
#include "storage/current_user_storage.h"
#include "storage/file_manager.h"
#include "storage/file_store/file_store.h"
#include "web_api/web_api_state.h"

namespace tarvo::web_api::test {

// `boot` brings what a fixture adds (a master key, an auth manager); its data home and root store are set here.
inline Result<std::shared_ptr<WebApiState>> home_web_api_state(const std::filesystem::path& home,
                                                               HostEventSender events, WebApiBootstrap boot) {
  boot.data_home = home;
  auto root = storage::file_store::FileStore::open(home);
  if (!root) return tl::unexpected(root.error());
  boot.root_store = *root;
  auto api = std::make_shared<WebApiState>(WebApiState{std::move(boot), std::move(events)});
  api->data_home = std::make_shared<const std::filesystem::path>(home);
  api->user_storage = std::make_shared<storage::CurrentUserStorage>(api->data_home);
  api->store_resolver = std::make_shared<StoreResolver>(StoreResolver{api->boot.root_store, api->user_storage});
  api->file_manager = std::make_shared<storage::FileManager>(home);
  return api;
}

}  // namespace tarvo::web_api::test
