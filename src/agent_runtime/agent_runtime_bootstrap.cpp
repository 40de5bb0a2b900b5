#include "agent_runtime/agent_runtime_bootstrap.h"

#include <system_error>

#include "auth/auth_manager.h"
#include "auth/cloud_endpoints.h"
#include "auth/tenant_user.h"
#include "common/async/run_blocking.h"
#include "common/async/task.h"
#include "startup/data_home_setup.h"
#include "common/program_version.h"
#include "common/unicode.h"
#include "llm/prompts.h"
#include "logging/logging.h"
#include "storage/app_settings.h"
#include "storage/crypto.h"
#include "storage/data_version.h"
#include "storage/file_store/file_store.h"
#include "storage/global_config_store.h"
#include "storage/migration_root_cleanup.h"
#include "storage/migration_user_scope.h"
#include "storage/tarvo_home.h"

namespace tarvo::agent_runtime {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "app_lib::agent_runtime";

Error io_error(std::string message, const std::error_code& ec) {
  return Error(std::move(message), Error::os(ec.message(), ec.value()));
}

bool not_blank(std::string_view text) { return !unicode::trim(text).empty(); }

}  // namespace

Result<fs::path> canonicalize_workspace(const fs::path& workspace) {
  std::error_code ec;
  fs::create_directories(workspace, ec);
  if (ec) return tl::unexpected(io_error("failed to create workspace " + workspace.string(), ec));
  // realpath: links resolved, no trailing separator; the folder exists by now.
  fs::path canonical = fs::canonical(workspace, ec);
  if (ec) return tl::unexpected(io_error("failed to canonicalize workspace " + workspace.string(), ec));
  return canonical;
}

std::string workspace_display_name(const fs::path& primary_workspace) {
  // "/" has no last component: its filename() is empty, as is that of a path ending in a separator.
  const std::string name = primary_workspace.filename().string();
  if (!name.empty() && unicode::is_valid_utf8(name) && not_blank(name)) return name;
  return "workspace";
}

std::string effective_model_name(const storage::AppSettings& settings) {
  if (not_blank(settings.cloud_model)) return settings.cloud_model;
  if (not_blank(settings.custom_model_name)) return settings.custom_model_name;
  return settings.primary_model;
}

namespace {

// The data home, the master key, the global store and the workspace folder: disk work, on the blocking pool.
Result<PreparedAgentRuntime> prepare_local(fs::path requested_workspace) {
  PreparedAgentRuntime out;
  // The TLS layer's default provider: OpenSSL 3 loads its own on first use, so there is nothing to install.

  auto workspace = canonicalize_workspace(requested_workspace);
  if (!workspace) return tl::unexpected(workspace.error());
  out.primary_workspace = std::move(*workspace);

  out.data_home = std::make_shared<const fs::path>(storage::data_home_dir());
  const fs::path& home = *out.data_home;
  if (auto dirs = startup::ensure_user_data_dirs(home); !dirs) {
    return tl::unexpected(dirs.error().context("failed to create ~/.vostrand directories"));
  }
  if (auto made = storage::ensure_data_home(home); !made) {
    return tl::unexpected(made.error().context("failed to create ~/.vostrand global directories"));
  }
  storage::register_data_home_dir(home);  // the first registration in the process wins
  if (auto prompts = llm::prompt_store_write(home, home); !prompts) {
    TLOG_WARN(kTarget, "[cli] prompt store warning: {}", prompts.error().full_text());
  }

  if (auto key = storage::load_master_key(home / "crypto")) {
    out.secure_storage = std::move(*key);
  } else {
    TLOG_WARN(kTarget, "[cli] SecureStorage unavailable: {}", key.error().full_text());
  }
  storage::ensure_data_version(home, out.secure_storage.get());

  const fs::path global_dir = home / "global";
  if (auto moved = startup::prepare_global_auth_store(home, global_dir); !moved) {
    TLOG_WARN(kTarget, "[cli] cloud auth bootstrap warning: {}", moved.error().full_text());
  }
  out.global_store =
      std::make_shared<storage::GlobalConfigStore>(storage::GlobalConfigStore::open(global_dir));

  if (is_beta_version()) {
    auto stored = out.global_store->get("dev_environment");
    if (stored && *stored) {
      auth::set_dev_environment(**stored);
    } else {
      auth::set_dev_environment(std::nullopt);  // a read error clears the override as well
    }
  }

  return out;
}

// The signed-in account's scope: migrations, activation and stores, on the blocking pool as well.
Result<PreparedAgentRuntime> prepare_account(PreparedAgentRuntime out) {
  const fs::path& home = *out.data_home;
  const fs::path global_dir = home / "global";

  out.user_storage = std::make_shared<storage::CurrentUserStorage>(out.data_home);

  const fs::path user_root = storage::user_root_dir(home, out.account);
  const fs::path state_file = storage::global_state_path(home);
  if (auto migrated =
          storage::migrate_user_scope(home, user_root, storage::user_folder_name(out.account), state_file);
      !migrated) {
    TLOG_WARN(kTarget, "[cli] user-scope migration warning: {}", migrated.error().full_text());
  }
  if (auto split = startup::split_legacy_global_config(home, user_root, global_dir); !split) {
    TLOG_WARN(kTarget, "[cli] config migration warning: {}", split.error().full_text());
  }
  if (auto stages = storage::migrate_turn_stages(home, user_root); !stages) {
    TLOG_WARN(kTarget, "[cli] turn-stage migration warning: {}", stages.error().full_text());
  }
  if (auto cleaned = storage::cleanup_legacy_root(home, state_file); !cleaned) {
    TLOG_WARN(kTarget, "[cli] legacy-root cleanup warning: {}", cleaned.error().full_text());
  }

  if (auto active = out.user_storage->activate(out.account.tenant_id, out.account.user_id); !active) {
    return tl::unexpected(active.error().context("failed to activate user-scoped storage"));
  }
  out.user_paths = out.user_storage->paths();

  auto root = storage::file_store::FileStore::open(home);
  if (!root) return tl::unexpected(root.error().context("failed to initialize root db"));
  out.root_store = std::move(*root);
  out.active_store = out.user_storage->file_store();
  if (!out.active_store) out.active_store = out.root_store;
  return out;
}

}  // namespace

async::Task<Result<PreparedAgentRuntime>> prepare_agent_runtime(AgentRuntimeRequest request) {
  // Named, not temporaries inside the co_await: g++ 12 destroys such temporaries twice.
  auto local_work = [workspace = request.workspace] { return prepare_local(workspace); };
  auto local = co_await async::run_blocking(std::move(local_work));
  if (!local) co_return tl::unexpected(local.error());
  PreparedAgentRuntime out = std::move(*local);

  if (!request.auth_manager) {
    co_return tl::unexpected(
        Error("not logged in: run the desktop app login first so ~/.vostrand contains a valid JWT"));
  }
  if (request.account && request.account->key() != storage::UserKey{}) {
    // The run's own account, as it was when the run was admitted: the signed-in one is not asked again.
    if (request.account->left()) co_return tl::unexpected(Error(kRuntimeAccountLeftText));
    out.account = request.account->key();
  } else {
    const auth::AccountState account = co_await request.auth_manager->current_account_info();
    if (!account.logged_in) {
      co_return tl::unexpected(
          Error("not logged in: run the desktop app login first so ~/.vostrand contains a valid JWT"));
    }
    // Id 0 is what a stored login without the id reads as, and t_0__u_0 is no account's folder.
    if (!account.user || !account.tenant || account.user->id == 0 || account.tenant->id == 0) {
      co_return tl::unexpected(Error("restored auth is missing user or tenant information"));
    }
    out.account = storage::UserKey{account.tenant->id, account.user->id};
  }
  auto account_work = [prepared = std::move(out)]() mutable { return prepare_account(std::move(prepared)); };
  co_return co_await async::run_blocking(std::move(account_work));
}

}  // namespace tarvo::agent_runtime
