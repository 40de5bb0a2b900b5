#include "web_api/web_api_bootstrap.h"

#include "auth/auth_start.h"
#include "cli_startup.h"
#include "common/async/block_on.h"
#include "common/async/run_blocking.h"
#include "common/async/runtime.h"
#include "common/async/spawn.h"
#include "common/program_version.h"
#include "logging.h"
#include "runtime/tools/builtin_tool_definitions.h"
#include "storage/crypto.h"
#include "storage/data_version.h"
#include "storage/file_store/file_store.h"
#include "storage/global_config_store.h"
#include "storage/tarvo_home.h"
#include "storage/temp_sweep.h"
#include "web_api/development_environment.h"

namespace tarvo::web_api {

namespace {
constexpr const char* kTarget = "app_lib::web_api";
}

WebApiBootstrap web_api_bootstrap() {
  WebApiBootstrap state;
  // The gateway sits below the runtime's tools: their catalog is plugged into it here.
  runtime::tools::install_builtin_tool_catalog();
  state.data_home = storage::data_home_dir();
  if (auto dirs = cli::ensure_user_data_dirs(state.data_home); !dirs) {
    TLOG_WARN(kTarget, "[web-api] data folder preparation warning: {}", dirs.error().full_text());
  }
  if (auto home = storage::ensure_data_home(state.data_home, storage::TemporarySweep::Later); !home) {
    TLOG_WARN(kTarget, "[web-api] data home preparation warning: {}", home.error().full_text());
  }
  storage::register_data_home_dir(state.data_home);
  const auto global_dir = state.data_home / "global";
  if (auto moved = cli::prepare_global_auth_store(state.data_home, global_dir); !moved) {
    TLOG_WARN(kTarget, "[web-api] cloud auth bootstrap warning: {}", moved.error().full_text());
  }

  if (auto key = storage::load_master_key(state.data_home / "crypto")) {
    state.master_key = *key;
  } else {
    TLOG_ERROR(kTarget, "[web-api] SecureStorage unavailable: {}", key.error().full_text());
  }
  storage::ensure_data_version(state.data_home, state.master_key.get());
  load_dev_environment_at_start(state.data_home, is_beta_version());

  if (auto store = storage::file_store::FileStore::open(state.data_home)) {
    state.root_store = *store;
  } else {
    TLOG_ERROR(kTarget, "[web-api] cannot open the conversation store: {}", store.error().full_text());
  }

  auto& runtime = async::Runtime::global();
  runtime.start();
  // The sweep lists every conversation folder: it runs once the server is ready instead of before it. Only
  // temporaries older than a minute go, so nothing this process writes meanwhile is touched.
  state.start_after_ready = [home = state.data_home] {
    async::spawn(async::Runtime::global().executor(), [home]() -> async::Task<void> {
      (void)co_await async::run_blocking([&] { return storage::sweep_atomic_temporaries(home); });
    });
  };
  auto global_store = std::make_shared<storage::GlobalConfigStore>(storage::GlobalConfigStore::open(global_dir));
  state.auth = async::block_on(runtime.executor(),
                               auth::start_auth_manager(global_store, state.master_key, state.data_home, "web-api"));
  return state;
}

}  // namespace tarvo::web_api
