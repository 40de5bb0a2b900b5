#pragma once
// The part of the application state nearly every route reads: the stored state the start prepared, the
// host event sender, the data home, the active account's scope, the file manager and the store resolver.
//
// The application state (web_api_state.h) is the union of slices, each declared beside the feature that
// owns it with an accessor of its own. A route includes the slices it uses, so a change to another
// feature's slice, or to the union, does not rebuild it.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

#include "web_api/feature_slices.h"
#include "web_api/http/host_event_sender.h"

namespace tarvo::async {
class Clock;
}
namespace tarvo::auth {
class AuthManager;
}
namespace tarvo::runtime::registry {
class ToolRegistry;
}
namespace tarvo::storage {
class CurrentUserStorage;
class FileManager;
class SecureStorage;
}  // namespace tarvo::storage
namespace tarvo::storage::file_store {
class FileStore;
}

namespace tarvo::web_api {

struct WebApiState;

// The stored state the start prepares: the data home, the master key, the root store, the restored login
// and the tool registry.
struct WebApiBootstrap {
  std::filesystem::path data_home;
  std::shared_ptr<const storage::SecureStorage> master_key;    // none when it could not be loaded
  std::shared_ptr<storage::file_store::FileStore> root_store;  // none when it could not be opened
  std::shared_ptr<auth::AuthManager> auth;
  // The process-wide tool registry, filled by the router's bootstrap before anything is served.
  std::shared_ptr<runtime::registry::ToolRegistry> tool_registry;
  // Housekeeping that walks every conversation folder: started once the server is ready, so that a large
  // store does not hold the start back.
  std::function<void()> start_after_ready;
  // Set once that housekeeping has ended (what a restart's checks wait for).
  std::shared_ptr<std::atomic<bool>> after_ready_done = std::make_shared<std::atomic<bool>>(false);
  // Blocking work once the server stopped and the state's own work ended (the clean-stop record).
  std::function<void()> after_stop;
};

// The active user's store, else the data-home store.
struct StoreResolver {
  std::shared_ptr<storage::file_store::FileStore> root_store;
  std::shared_ptr<storage::CurrentUserStorage> user_storage;
  std::shared_ptr<storage::file_store::FileStore> file_store() const;
};

struct ApiCore {
  WebApiBootstrap boot;
  HostEventSender host_events;
  std::shared_ptr<const std::filesystem::path> data_home{};
  // The active account's scope; none only in states built by hand for tests (the routes that need an
  // account then answer as signed out).
  std::shared_ptr<storage::CurrentUserStorage> user_storage{};
  std::shared_ptr<storage::FileManager> file_manager{};
  std::shared_ptr<StoreResolver> store_resolver{};
  // The slices features bring from their own folders (feature_slice()).
  std::shared_ptr<FeatureSlices> feature_slices = std::make_shared<FeatureSlices>();
  // The wall clock the edits of timed items (schedules, employees) take their instant from; the system
  // clock when none. A test sets its manual clock here, the same one its runner passes use.
  const async::Clock* edit_clock = nullptr;
};

// The edit clock's wall time (the system clock's when the state has none).
std::chrono::system_clock::time_point edit_wall_now(const ApiCore& core);

ApiCore& core(WebApiState& state);
const ApiCore& core(const WebApiState& state);

// The data home the state holds, else the one the start was given (empty in a state built by hand).
std::filesystem::path state_data_home(const WebApiState& state);
// The data home the start was given, else the default one: where the template catalogs keep their caches.
std::filesystem::path boot_data_home_or_default(const WebApiState& state);
// The same for a state that may be gone already (none: the default one).
std::filesystem::path boot_data_home_or_default(const WebApiState* state);

// The state's slice of type Slice, made on first use: how a feature keeps its own state without a place
// in WebApiState's list of slices.
template <class Slice>
Slice& feature_slice(const WebApiState& state) {
  return core(state).feature_slices->get<Slice>();
}

// A state over `boot` whose registries all start empty; the start (or a test) fills in the rest.
std::shared_ptr<WebApiState> make_web_api_state(WebApiBootstrap boot, HostEventSender host_events);

}  // namespace tarvo::web_api
