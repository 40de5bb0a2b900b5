#pragma once
// The web API's start-up preparation of the stored state: data folders, the registered data home, the legacy
// login move, the master key with the data-version check, the beta-only environment override, the root
// conversation store and the restored cloud login. Each step logs its own failure and the start goes on.
#include <filesystem>
#include <functional>
#include <memory>

namespace tarvo::auth {
class AuthManager;
}
namespace tarvo::storage {
class SecureStorage;
}
namespace tarvo::storage::file_store {
class FileStore;
}
namespace tarvo::runtime::registry {
class ToolRegistry;
}

namespace tarvo::web_api {

struct WebApiBootstrap {
  std::filesystem::path data_home;
  std::shared_ptr<const storage::SecureStorage> master_key;  // none when it could not be loaded
  std::shared_ptr<storage::file_store::FileStore> root_store;  // none when it could not be opened
  std::shared_ptr<auth::AuthManager> auth;
  // The process-wide tool registry, filled by the router's bootstrap before anything is served.
  std::shared_ptr<runtime::registry::ToolRegistry> tool_registry;
  // Housekeeping that walks every conversation folder: started once the server is ready, so that a large
  // store does not hold the start back.
  std::function<void()> start_after_ready;
};

// Blocks until done; runs the asynchronous steps on the process runtime.
WebApiBootstrap web_api_bootstrap();

}  // namespace tarvo::web_api
