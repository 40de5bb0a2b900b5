/*
 * Brings older on-disk layouts into one account's folder and then switches the process over to
 * that account. A single blocking function runs it all in a fixed order: the migrations work on
 * paths derived from the account key, activation follows, and only then is the now current store
 * asked for the workspace setting that steers the file manager. The markers come last, so a failed
 * activation leaves both them and the workspace root as they were.
 */
#include "web_api/user_scope_activation.h"

#include <system_error>

#include "startup/data_home_setup.h"
#include "logging/logging.h"
#include "storage/current_user_storage.h"
#include "storage/file_manager.h"
#include "storage/file_store/file_store.h"
#include "storage/migration_root_cleanup.h"
#include "storage/migration_user_scope.h"

namespace tarvo::web_api {

namespace fs = std::filesystem;

namespace {
constexpr const char* kTarget = "app_lib::web_api";
}

Status run_user_scope_migrations(std::int64_t tenant_id, std::int64_t user_id,
                                 std::shared_ptr<storage::CurrentUserStorage> user_storage,
                                 std::shared_ptr<storage::FileManager> file_manager,
                                 std::shared_ptr<const fs::path> data_home) {
  const storage::UserKey key{tenant_id, user_id};
  const fs::path& home = *data_home;
  const fs::path user_root = storage::user_root_dir(home, key);
  const std::string scope_key = storage::user_folder_name(key);
  const fs::path state_path = storage::global_state_path(home);

  if (auto s = storage::migrate_user_scope(home, user_root, scope_key, state_path); !s)
    TLOG_WARN(kTarget, "[web-api] user-scope migration warning: {}", s.error().full_text());
  if (auto s = startup::split_legacy_global_config(home, user_root, home / "global"); !s)
    TLOG_WARN(kTarget, "[web-api] config split warning: {}", s.error().full_text());
  if (auto s = storage::migrate_turn_stages(home, user_root); !s)
    TLOG_WARN(kTarget, "[web-api] turn-stage migration warning: {}", s.error().full_text());
  if (auto s = storage::cleanup_legacy_root(home, state_path); !s)
    TLOG_WARN(kTarget, "[web-api] legacy-root cleanup warning: {}", s.error().full_text());

  if (auto s = user_storage->activate(tenant_id, user_id); !s) return s;

  std::optional<std::string> workspace;
  if (auto store = user_storage->file_store()) {
    // Two layers to unwrap: a failed read and a missing key both leave workspace unset, so either
    // ends at the data home below.
    if (auto value = store->get_config_value("workspacePath"); value && *value) workspace = **value;
  }
  if (workspace && !workspace->empty()) {
    std::error_code ec;
    fs::create_directories(fs::path(*workspace), ec);  // the root follows the setting even when this fails
    file_manager->set_workspace_root(*workspace);
  } else {
    // Set explicitly, since after a change of account the file manager would otherwise keep the
    // previous account's root.
    file_manager->set_workspace_root_path(home);
  }

  if (auto s = storage::write_scope_marker(user_root, key); !s) return s;
  return storage::write_active_account_marker(home, key);
}

}  // namespace tarvo::web_api
