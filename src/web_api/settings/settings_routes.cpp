/*
 * Reads and writes the settings record kept in a file store. Both handlers pick the store through
 * settings_store, answer an error when there is none, and do their file and key work inside
 * run_blocking. GET opens the stored key and masks it before answering. PUT decodes the body,
 * turns a returned mask back into the stored key and saves; only after a successful save does it
 * pass values on to the running program.
 */
#include "web_api/settings/settings_routes.h"

#include <filesystem>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/async/run_blocking.h"
#include "common/unicode.h"
#include "storage/app_settings_json.h"
#include "storage/crypto.h"
#include "storage/file_manager.h"
#include "storage/file_store/file_store.h"
#include "web_api/api_core.h"
#include "web_api/host_services.h"
#include "web_api/http/api_error.h"
#include "web_api/http/extractors.h"
#include "web_api/settings/power_assertion.h"

namespace tarvo::web_api {

namespace {

using net::ServerRequest;
using net::ServerResponse;
using StatePtr = std::shared_ptr<WebServerState>;

// With a resolver set, its answer stands even when it is null; the root store serves only where no
// resolver exists. Callers must therefore test the result.
std::shared_ptr<storage::file_store::FileStore> settings_store(const WebApiState& api) {
  if (core(api).store_resolver) return core(api).store_resolver->file_store();
  return core(api).boot.root_store;
}

// The stored key in clear where the master key opens it; otherwise as stored (older plain-text files).
std::string stored_api_key(const storage::SecureStorage* master_key, const std::string& stored) {
  if (!master_key) return stored;
  auto opened = storage::decrypt_string(*master_key, stored);
  return opened ? std::move(*opened) : stored;
}

// An empty map yields the default settings, not an error. The key in the result is in clear
// wherever it could be opened, so a caller must mask it before it leaves the server.
Result<storage::AppSettings> read_settings(const storage::file_store::FileStore& store,
                                           const storage::SecureStorage* master_key) {
  auto map = storage::read_app_settings_map(store.root());
  if (!map) return fail(map.error());
  storage::AppSettings settings =
      map->empty() ? storage::default_app_settings() : storage::app_settings_from_map(*map);
  settings.primary_api_key = stored_api_key(master_key, settings.primary_api_key);
  return settings;
}

ApiResult<nlohmann::json> general_failure(const Error& error) {
  return tl::unexpected(api_error_from_general_error(error));
}

}  // namespace

async::Task<ServerResponse> get_settings(StatePtr state, ServerRequest request) {
  if (!state->api)
    co_return api_json_response(*state, request.headers, general_failure(Error("设置存储不可用")));
  auto store = settings_store(*state->api);
  // Store and key are held by shared ownership and copied into the closure, so both outlive
  // whatever changes in the state while the worker reads.
  auto master_key = core(*state->api).boot.master_key;
  if (!store) co_return api_json_response(*state, request.headers, general_failure(Error("设置存储不可用")));
  // The file read and the decryption stay off the I/O thread.
  auto read = [store, master_key]() -> Result<nlohmann::json> {
    auto settings = read_settings(*store, master_key.get());
    if (!settings) return fail(settings.error());
    // Masked inside the closure, so the clear key never gets into the JSON that comes back from
    // the worker.
    settings->primary_api_key = storage::mask_api_key(settings->primary_api_key);
    return storage::app_settings_to_json(*settings);
  };
  auto answer = co_await async::run_blocking(std::move(read));
  co_return api_json_response(
      *state, request.headers,
      answer ? ApiResult<nlohmann::json>(std::move(*answer)) : general_failure(answer.error()));
}

async::Task<ServerResponse> put_settings(StatePtr state, ServerRequest request,
                                         RouteInputs<BodyValue, 0> in) {
  auto& body = in.input;
  // Decoded before the store is looked up, so a malformed body gets its JSON error even when no
  // store is available.
  auto settings = storage::app_settings_from_json(body);
  if (!settings)
    co_return api_json_response(*state, request.headers,
                                tl::unexpected(api_error_from_json(settings.error())));
  if (!state->api)
    co_return api_json_response(*state, request.headers, general_failure(Error("设置存储不可用")));
  auto api = state->api;
  auto store = settings_store(*api);
  if (!store) co_return api_json_response(*state, request.headers, general_failure(Error("设置存储不可用")));
  auto master_key = core(*api).boot.master_key;
  // The two settings that apply at once, taken before the record moves to the save.
  const std::string workspace = settings->workspace_path;
  const bool keep_awake = settings->im_channel_keep_awake_enabled;

  // The key's mask sent back means "unchanged": the stored key is saved again. Saving writes each key with
  // fsync, off the I/O thread.
  auto save = [store, master_key, record = std::move(*settings)]() mutable -> Status {
    // An empty key skips the comparison and goes to the save as empty; it does not mean
    // "unchanged".
    if (!record.primary_api_key.empty()) {
      auto current = storage::read_app_settings_map(store->root());
      if (current) {
        auto it = current->find("primaryApiKey");
        const std::string kept = it == current->end() ? "" : stored_api_key(master_key.get(), it->second);
        // The mask is rebuilt from the clear key just as GET builds it, so the two texts can be
        // compared directly. Any other text is taken as a new key.
        if (record.primary_api_key == storage::mask_api_key(kept)) record.primary_api_key = kept;
      }
    }
    return storage::save_app_settings(*store, master_key.get(), record);
  };
  auto saved = co_await async::run_blocking(std::move(save));
  // Leaving here keeps the running program on its old values when the save fails: none of the
  // steps below has happened yet.
  if (!saved) co_return api_json_response(*state, request.headers, general_failure(saved.error()));

  // The trim only tests for a blank text; the path is handed on as it was sent.
  if (!unicode::trim(workspace).empty() && core(*api).file_manager)
    core(*api).file_manager->set_workspace_root_path(std::filesystem::path(workspace));
  // Raised before the keep-awake step, so it is set even when that step fails and the answer is an
  // error.
  host_services(*api).settings_changed->store(true);
  if (auto worker = host_services(*api).power_assertion) {
    // Sent on each successful save, changed or not. The first one starts the worker thread, also
    // when keep_awake is false. Without a worker state the step is skipped and the save still
    // answers success.
    if (Status set = power_assertion_worker(*worker, keep_awake); !set)
      co_return api_json_response(*state, request.headers,
                                  tl::unexpected(unprocessable_error(set.error().message())));
  }
  co_return api_json_response(*state, request.headers, ApiResult<nlohmann::json>(nlohmann::json(nullptr)));
}

}  // namespace tarvo::web_api
