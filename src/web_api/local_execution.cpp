#include "web_api/local_execution.h"

#include <mutex>
#include <system_error>
#include <utility>

#include "server/cloud_sync/cloud_sync_paths.h"
#include "server/cloud_sync/sync_item_kind.h"
#include "storage/current_user_storage.h"
#include "storage/fs_atomic.h"

namespace tarvo::web_api {

namespace fs = std::filesystem;

namespace {

std::mutex g_hook_mutex;
std::function<void()> g_before_commit_lock;

void run_test_hook() {
  std::function<void()> hook;
  {
    std::lock_guard lock(g_hook_mutex);
    hook = std::exchange(g_before_commit_lock, nullptr);
  }
  if (hook) hook();
}

tl::expected<nlohmann::json, ApiError> convert(const storage::CurrentUserStorage& storage,
                                               const CloudStorageLocalExecutionRequest& request) {
  auto current = storage::require_current_user_key(storage);
  if (!current) return tl::unexpected(api_error_from_general(current.error()));
  run_test_hook();
  auto guard = storage.read_guard();
  const storage::UserScope* scope = guard.scope();
  if (scope == nullptr || !guard.is_current(current->key, current->generation))
    return tl::unexpected(unprocessable_error("账号已切换，已取消旧账号的云端本地提交"));
  const server::cloud_sync::SyncItemKind* kind = server::cloud_sync::find_sync_item_kind(request.resource_type);
  if (kind == nullptr || !kind->execution_markers)
    return tl::unexpected(unprocessable_error("不支持的本地执行资源类型"));
  if (auto st = server::cloud_sync::validate_cloud_record_id(request.resource_id); !st)
    return tl::unexpected(api_error_from_general(st.error()));
  const fs::path& root = scope->user_root;
  std::error_code ec;
  auto conflict =
      fs::status(server::cloud_sync::execution_conflicts_dir(root, request.resource_type, request.resource_id), ec);
  if (!ec && conflict.type() != fs::file_type::not_found)
    return tl::unexpected(unprocessable_error("冲突副本必须先解决冲突，不能直接转为本地执行"));
  const fs::path local =
      server::cloud_sync::local_execution_marker_path(root, request.resource_type, request.resource_id);
  fs::create_directories(local.parent_path(), ec);
  if (auto st = storage::write_atomic(local, request.resource_id); !st)
    return tl::unexpected(api_error_from_general(st.error()));
  if (auto st = server::cloud_sync::remove_file_if_exists(
          server::cloud_sync::managed_execution_marker_path(root, request.resource_type, request.resource_id));
      !st)
    return tl::unexpected(api_error_from_general(st.error()));
  return nlohmann::json{{"converted", true}};
}

}  // namespace

ApiResult<nlohmann::json> convert_to_local_execution(const storage::CurrentUserStorage& storage,
                                                     const CloudStorageLocalExecutionRequest& request) {
  return convert(storage, request);
}

ApiResponse post_cloud_storage_execution_local(const Headers& headers, const OriginPolicy& origins,
                                               const storage::CurrentUserStorage& storage,
                                               const CloudStorageLocalExecutionRequest& request) {
  if (auto forbidden = refuse_unlisted_origin(headers, origins)) return std::move(*forbidden);
  return api_json_response(convert(storage, request), headers);
}

namespace testing {
void run_before_next_commit_lock(std::function<void()> hook) {
  std::lock_guard lock(g_hook_mutex);
  g_before_commit_lock = std::move(hook);
}
}  // namespace testing

}  // namespace tarvo::web_api
