#pragma once
// The web API state the route fixtures serve from: a temporary data home whose file store is the root
// store, a user scope that sign-in activates, the store resolver over both and the file manager.
#include <filesystem>
#include <memory>

#include "common/async/task_fwd.h"
#include "common/result.h"
#include "storage/current_user_storage.h"
#include "storage/file_manager.h"
#include "storage/file_store/file_store.h"
#include "web_api/api_core.h"

namespace tarvo::web_api::test {

// `boot` brings what a fixture adds (a master key, an auth manager); its data home and root store are set
// here. Awaited from a bootstrap hook: opening the store seeds its files, on the blocking pool.
async::Task<Result<std::shared_ptr<WebApiState>>> home_web_api_state(std::filesystem::path home,
                                                                     HostEventSender events,
                                                                     WebApiBootstrap boot);

}  // namespace tarvo::web_api::test
