#pragma once
// The cloud-storage operations behind the web routes: each ties its cloud request to the account scope
// that was active when the web request arrived, checks the account again after the answer, and changes
// local sync files only as a guarded commit (under the user storage's read lock, same scope only).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "common/async/task_fwd.h"
#include "server/cloud_storage/cloud_storage_client.h"
#include "storage/current_user_storage.h"
#include "web_api/http/api_error.h"

namespace tarvo::server::cloud_sync {
class SyncStateStore;
}

namespace tarvo::web_api {

struct WebApiState;

inline constexpr const char* kCloudOperationAccountText = "账号已切换，已取消旧账号的云端操作";
inline constexpr const char* kCloudCommitAccountText = "账号已切换，已取消旧账号的云端本地提交";

// The active user scope's account and the storage generation read right after it: one sign-in.
struct ScopedUserKey {
  std::shared_ptr<storage::CurrentUserStorage> storage;
  storage::UserKey key;
  std::uint64_t generation = 0;
};
// "未登录" (422) while no user scope is active.
ApiResult<ScopedUserKey> require_current_user_key(const std::shared_ptr<WebApiState>& api);

// A session for the signed-in account together with the account scope captured beside it.
struct ScopedCloudSession {
  server::cloud_storage::CloudStorageSession session;
  std::shared_ptr<storage::CurrentUserStorage> storage;
  storage::UserKey key;
  std::uint64_t generation = 0;
};

async::Task<ApiResult<ScopedCloudSession>> require_scoped_cloud_session(std::shared_ptr<WebApiState> api);

// GatewayHttpError: its status (100..999, else 502), message and code; anything else 422 with its text.
ApiError api_error_from_cloud_error(const server::cloud_storage::CloudError& error);
// 502 "无法连接到云端，请检查网络后重试", no code, the transport's own text as the details.
ApiError cloud_unreachable_error(const server::cloud_storage::CloudError& error);
// 502 "云端返回了无法识别的内容，请稍后重试", no code, what was wrong with the answer as the details.
ApiError cloud_unreadable_error(const server::cloud_storage::CloudError& error);
// The same for the service's answers, but any other failure is 502 with its text.
ApiError api_error_from_cloud_http(const server::cloud_storage::CloudError& error);
ApiError cloud_sync_busy_error();

ApiResult<void> ensure_cloud_account_current(const storage::CurrentUserStorage& storage, storage::UserKey key,
                                             std::uint64_t generation);

// The retain-local hint of an item delete: the item's category and logical key on this computer.
struct RetainLocalTarget {
  std::optional<std::string> category;
  std::optional<std::string> logical_key;
};

// `state_store` none: the sync state file itself.
async::Task<ApiResult<nlohmann::json>> cloud_storage_get(std::shared_ptr<WebApiState> api, std::string path);
async::Task<ApiResult<nlohmann::json>> cloud_storage_delete_and_forget(
    std::shared_ptr<WebApiState> api, std::string path, std::optional<RetainLocalTarget> retain,
    std::shared_ptr<server::cloud_sync::SyncStateStore> state_store = nullptr);
async::Task<ApiResult<nlohmann::json>> cloud_storage_post_and_commit(std::shared_ptr<WebApiState> api,
                                                                     std::string path, nlohmann::json body);
// PUT of the body. For "preferences" also, under the sync lock: the account checked before anything is
// sent, the answer (the body when it is null) stored as the local preferences, the change cursor and the
// ignored revision cleared when a category was added, and a string mode published as the idle status.
async::Task<ApiResult<nlohmann::json>> cloud_storage_put_and_commit(std::shared_ptr<WebApiState> api,
                                                                    std::string path, nlohmann::json body);

// Sends "cloud-sync:status" with the status JSON to the browsers; dropped when none listens.
void publish_sync_status(const WebApiState& api, nlohmann::json status);

}  // namespace tarvo::web_api
