#include <utility>

#include "common/async/run_blocking.h"
#include "common/program_version.h"
#include "storage/current_user_storage.h"
#include "web_api/account/account_cloud_routes.h"
#include "web_api/account/account_routes.h"
#include "web_api/account/billing_routes.h"
#include "web_api/api_core.h"
#include "web_api/bootstrap_endpoint.h"
#include "web_api/cloud/cloud_storage_routes.h"
#include "web_api/conversations/conversation_routes.h"
#include "web_api/development_environment.h"
#include "web_api/diagnostics/diagnostics_routes.h"
#include "web_api/expert_teams/expert_team_routes.h"
#include "web_api/files/file_routes.h"
#include "web_api/local_execution.h"
#include "web_api/mcp/mcp_routes.h"
#include "web_api/network/network_routes.h"
#include "web_api/runs/run_routes.h"
#include "web_api/server/api_error.h"
#include "web_api/server/extractors.h"
#include "web_api/server/v1_router.h"
#include "web_api/server/web_router.h"
#include "web_api/server/web_server_state.h"
#include "web_api/settings/settings_routes.h"
#include "web_api/share/conversation_share_routes.h"
#include "web_api/skills/skill_routes.h"

namespace tarvo::web_api {

namespace {

using net::ServerRequest;
using net::ServerResponse;
using StatePtr = std::shared_ptr<WebServerState>;

// ---- the handlers this table binds that live with their logic elsewhere ----

async::Task<ServerResponse> get_development_environment_route(StatePtr state, ServerRequest request) {
  if (auto refused = ensure_origin_allowed(*state, request.headers)) co_return std::move(*refused);
  co_return api_json_response(*state, request.headers, get_development_environment());
}

async::Task<ServerResponse> put_development_environment_route(StatePtr state, ServerRequest request) {
  auto body = json_body<DevEnvironmentRequest>(request);
  if (!body) co_return rejection_response(body.error());
  if (auto refused = ensure_origin_allowed(*state, request.headers)) co_return std::move(*refused);
  std::filesystem::path data_home = state->api ? core(*state->api).boot.data_home : std::filesystem::path();
  // The global configuration is written with fsync: off the I/O thread.
  // Named, not a temporary of the co_await expression (g++ 12 destroys those twice).
  auto write = [data_home, change = std::move(*body)] {
    return put_development_environment(data_home, change);
  };
  auto changed = co_await async::run_blocking(std::move(write));
  ApiResult<nlohmann::json> answer = changed ? ApiResult<nlohmann::json>(std::move(*changed))
                                             : tl::unexpected(api_error_from_general_error(changed.error()));
  co_return api_json_response(*state, request.headers, answer);
}

async::Task<ServerResponse> post_cloud_storage_execution_local_route(StatePtr state, ServerRequest request) {
  auto body = json_body<CloudStorageLocalExecutionRequest>(request);
  if (!body) co_return rejection_response(body.error());
  if (auto refused = ensure_origin_allowed(*state, request.headers)) co_return std::move(*refused);
  std::shared_ptr<storage::CurrentUserStorage> storage =
      state->api ? core(*state->api).user_storage : nullptr;
  if (!storage)
    co_return api_json_response(*state, request.headers, tl::unexpected(unprocessable_error("未登录")));
  // Marker files are written atomically (fsync): off the I/O thread.
  auto convert = [storage, change = std::move(*body)] {
    return convert_to_local_execution(*storage, change);
  };
  auto converted = co_await async::run_blocking(std::move(convert));
  ApiResult<nlohmann::json> answer =
      converted ? std::move(*converted) : tl::unexpected(api_error_from_join(converted.error()));
  co_return api_json_response(*state, request.headers, answer);
}

async::Task<ServerResponse> main_preflight(StatePtr state, ServerRequest request) {
  co_return preflight_response(*state, request.headers);
}

async::Task<ServerResponse> share_preflight(std::shared_ptr<ShareRouteState> state, ServerRequest request) {
  co_return preflight_response(state->access, request.headers);
}

// ---- the table's vocabulary ----

V1Method bound(std::string method, std::string name, V1Handler handler) {
  return V1Method{std::move(method), std::move(name), std::move(handler)};
}
// A route whose owner is not in the build yet.
V1Method stub(std::string method, std::string name) {
  return bound(std::move(method), std::move(name), v1_not_implemented);
}

// Registers paths into one router and keeps the first failure; each path gets its preflight unless raw.
class Registrar {
 public:
  Registrar(V1Router& router, V1Handler preflight) : router_(router), preflight_(std::move(preflight)) {}
  void path(const std::string& path, std::vector<V1Method> methods) {
    methods.push_back(V1Method{"OPTIONS", "preflight_response", preflight_});
    raw(path, std::move(methods));
  }
  void raw(const std::string& path, std::vector<V1Method> methods) {
    if (status_) status_ = router_.route(path, std::move(methods));
  }
  Status status() const { return status_; }

 private:
  V1Router& router_;
  V1Handler preflight_;
  Status status_;
};

// The share routes over their own state.
Result<V1Router> build_share_router(WebAccessSettings access,
                                    std::shared_ptr<ConversationShareService> service) {
  V1Router router;
  auto state = std::make_shared<ShareRouteState>(ShareRouteState{std::move(access), std::move(service)});
  Registrar r(router, with_share_state(state, share_preflight));
  auto share = [&state](std::string method, std::string name, ShareHandler handler) {
    return bound(std::move(method), std::move(name), with_share_state(state, std::move(handler)));
  };
  auto shares = [&r](const std::string& p, std::vector<V1Method> methods) { r.path(p, std::move(methods)); };
  shares("/conversation-shares/capabilities",
         {share("GET", "get_conversation_shares_capabilities", get_conversation_shares_capabilities)});
  shares("/conversation-shares", {share("GET", "get_conversation_shares", get_conversation_shares)});
  shares("/conversation-shares/{share_id}",
         {share("DELETE", "delete_conversation_shares_by_share_id", delete_conversation_shares_by_share_id)});
  shares("/conversation-share-records/{share_id}",
         {share("DELETE", "delete_conversation_share_records_by_share_id",
                delete_conversation_share_records_by_share_id)});
  shares("/conversation-share-requests/{request_id}",
         {share("DELETE", "delete_conversation_share_requests_by_request_id",
                delete_conversation_share_requests_by_request_id)});
  shares("/conversations/{conversation_id}/share-draft",
         {share("GET", "get_conversations_share_draft", get_conversations_share_draft)});
  shares("/conversations/{conversation_id}/shares",
         {share("POST", "post_conversations_shares", post_conversations_shares)});
  if (auto s = r.status(); !s) return fail(s.error());
  return router;
}

// The development environment exists in beta builds only.
Result<V1Router> build_beta_router(bool beta_build) {
  V1Router router;
  if (!beta_build) return router;
  Registrar r(router, main_preflight);
  auto path = [&r](const std::string& p, std::vector<V1Method> methods) { r.path(p, std::move(methods)); };
  path("/development/environment",
       {bound("GET", "get_development_environment", get_development_environment_route),
        bound("PUT", "put_development_environment", put_development_environment_route)});
  if (auto s = r.status(); !s) return fail(s.error());
  return router;
}

}  // namespace

Result<V1Router> build_v1_router(WebAccessSettings access, std::shared_ptr<ConversationShareService> shares) {
  return build_v1_router(std::move(access), std::move(shares), is_beta_version());
}

Result<V1Router> build_v1_router(WebAccessSettings access, std::shared_ptr<ConversationShareService> shares,
                                 bool beta_build) {
  if (!shares) shares = make_unavailable_share_service();
  auto share_router = build_share_router(std::move(access), std::move(shares));
  if (!share_router) return fail(share_router.error());

  // The main router, /bootstrap through /diagnostics/events.
  V1Router main;
  Registrar r(main, main_preflight);
  auto path = [&r](const std::string& p, std::vector<V1Method> methods) { r.path(p, std::move(methods)); };
  // The previews route answers GET and HEAD with one handler and has no preflight.
  auto raw = [&r](const std::string& p, std::vector<V1Method> methods) { r.raw(p, std::move(methods)); };
  path("/bootstrap", {bound("GET", "get_bootstrap", get_bootstrap)});
  path("/account", {bound("GET", "get_account", account_route(get_account)),
                    bound("PATCH", "patch_account", account_route(patch_account))});
  path("/account/billing", {bound("GET", "get_account_billing", account_route(get_account_billing))});
  path("/account/billing/recharge-options", {bound("GET", "get_account_billing_recharge_options",
                                                     account_route(get_account_billing_recharge_options))});
  path("/account/billing/recharge-orders", {bound("GET", "get_account_billing_recharge_orders",
                                                  account_route(get_account_billing_recharge_orders)),
                                            bound("POST", "post_account_billing_recharge_orders",
                                                  account_route(post_account_billing_recharge_orders))});
  path("/account/billing/recharge-orders/{order_id}",
       {bound("GET", "get_account_billing_recharge_orders_by_order_id",
              account_route(get_account_billing_recharge_orders_by_order_id))});
  path("/account/billing/recharge-orders/{order_id}/acknowledge",
       {bound("POST", "post_account_billing_recharge_orders_acknowledge",
              account_route(post_account_billing_recharge_orders_acknowledge))});
  path("/account/billing/recharge-orders/{order_id}/close",
       {bound("POST", "post_account_billing_recharge_orders_close",
              account_route(post_account_billing_recharge_orders_close))});
  path("/account/models", {bound("GET", "get_account_models", account_route(get_account_models))});
  path("/account/password/reset", {bound("POST", "post_account_password_reset", account_route(post_account_password_reset))});
  path("/account/registration", {bound("POST", "post_account_registration", account_route(post_account_registration))});
  path("/account/session", {bound("POST", "post_account_session", account_route(post_account_session)),
                            bound("DELETE", "delete_account_session", account_route(delete_account_session))});
  path("/account/usage", {bound("GET", "get_account_usage", account_route(get_account_usage))});
  path("/account/verification-codes/{method}", {bound("POST", "post_account_verification_codes_by_method",
                                                      account_route(post_account_verification_codes_by_method))});
  path("/cloud-storage/activity", {bound("PUT", "put_cloud_storage_activity", put_cloud_storage_activity)});
  path("/cloud-storage/capabilities", {bound("GET", "get_cloud_storage_capabilities", cloud_storage_get_route("capabilities"))});
  path("/cloud-storage/changes", {bound("GET", "get_cloud_storage_changes", get_cloud_storage_changes)});
  path("/cloud-storage/conflicts", {bound("GET", "get_cloud_storage_conflicts", get_cloud_storage_conflicts)});
  path("/cloud-storage/conflicts/{conflict_id}/resolve",
       {bound("POST", "post_cloud_storage_conflicts_resolve", post_cloud_storage_conflicts_resolve)});
  path("/cloud-storage/devices", {bound("GET", "get_cloud_storage_devices", cloud_storage_get_route("devices"))});
  path("/cloud-storage/devices/{device_id}", {stub("PUT", "put_cloud_storage_devices_by_device_id"),
                                              bound("DELETE", "delete_cloud_storage_devices_by_device_id", delete_cloud_storage_devices_by_device_id)});
  path("/cloud-storage/execution-leases", {bound("POST", "post_cloud_storage_execution_leases", post_cloud_storage_execution_leases)});
  path("/cloud-storage/execution-local",
       {bound("POST", "post_cloud_storage_execution_local", post_cloud_storage_execution_local_route)});
  path("/cloud-storage/ignored-revision", {stub("PUT", "put_cloud_storage_ignored_revision")});
  path("/cloud-storage/items", {bound("GET", "get_cloud_storage_items", get_cloud_storage_items)});
  path("/cloud-storage/items/page", {bound("GET", "get_cloud_storage_items_page", get_cloud_storage_items_page)});
  path("/cloud-storage/items/{item_id}", {bound("GET", "get_cloud_storage_items_by_item_id", get_cloud_storage_items_by_item_id),
                                          bound("DELETE", "delete_cloud_storage_items_by_item_id", delete_cloud_storage_items_by_item_id)});
  path("/cloud-storage/items/{item_id}/restore", {bound("POST", "post_cloud_storage_items_restore", post_cloud_storage_items_restore)});
  path("/cloud-storage/items/{item_id}/save-as", {bound("POST", "post_cloud_storage_items_save_as", post_cloud_storage_items_save_as)});
  path("/cloud-storage/items/{item_id}/save-as/cancel",
       {bound("POST", "post_cloud_storage_items_save_as_cancel", post_cloud_storage_items_save_as_cancel)});
  path("/cloud-storage/local-state", {stub("GET", "get_cloud_storage_local_state")});
  path("/cloud-storage/memory-projects/{project_id}/bind",
       {stub("POST", "post_cloud_storage_memory_projects_bind")});
  path("/cloud-storage/preferences",
       {bound("GET", "get_cloud_storage_preferences", cloud_storage_get_route("preferences")), stub("PUT", "put_cloud_storage_preferences")});
  path("/cloud-storage/status", {stub("GET", "get_cloud_storage_status")});
  path("/cloud-storage/sync", {stub("POST", "post_cloud_storage_sync")});
  path("/cloud-storage/usage", {bound("GET", "get_cloud_storage_usage", cloud_storage_get_route("usage"))});
  path("/diagnostics/log-level", {bound("GET", "get_diagnostics_log_level", get_diagnostics_log_level),
                                   bound("PUT", "put_diagnostics_log_level", put_diagnostics_log_level)});
  path("/diagnostics/logs/folder", {bound("POST", "post_diagnostics_logs_folder", post_diagnostics_logs_folder)});
  path("/jobs/{job_id}", {stub("GET", "get_jobs_by_job_id")});
  path("/legal/requirements/pending", {stub("GET", "get_legal_requirements_pending")});
  path("/legal/requirements/{requirement_key}/decisions",
       {stub("POST", "post_legal_requirements_decisions")});
  path("/legal/requirements/{requirement_key}/status", {stub("GET", "get_legal_requirements_status")});
  path("/mcp-servers", {bound("GET", "get_mcp_servers", get_mcp_servers), bound("POST", "post_mcp_servers", post_mcp_servers)});
  path("/mcp-servers/{server_name}",
       {bound("DELETE", "delete_mcp_servers_by_server_name", delete_mcp_servers_by_server_name)});
  path("/mcp-servers/{server_name}/connection",
       {bound("POST", "post_mcp_servers_connection", post_mcp_servers_connection),
        bound("DELETE", "delete_mcp_servers_connection", delete_mcp_servers_connection)});
  raw("/previews/{capability}/{*path}",
      {stub("GET", "get_previews_by_path"), stub("HEAD", "get_previews_by_path")});
  path("/runtime", {stub("GET", "get_runtime")});
  path("/runtime/diagnostics", {stub("GET", "get_runtime_diagnostics")});
  path("/runtime/ensure", {stub("POST", "post_runtime_ensure")});
  path("/runtime/reinstall", {stub("POST", "post_runtime_reinstall")});
  path("/runtime/status", {stub("GET", "get_runtime_status")});
  path("/runtime/versions/cleanup", {stub("POST", "post_runtime_versions_cleanup")});
  path("/settings", {bound("GET", "get_settings", get_settings), bound("PUT", "put_settings", put_settings)});
  path("/settings/profile-avatar", {stub("POST", "post_settings_profile_avatar")});
  path("/diagnostics/events", {bound("POST", "post_diagnostics_events", post_diagnostics_events)});
  if (auto s = r.status(); !s) return fail(s.error());

  // The beta-only routes.
  auto beta = build_beta_router(beta_build);
  if (!beta) return fail(beta.error());
  if (auto s = main.merge(std::move(*beta)); !s) return fail(s.error());

  // The conversation routes, then the share routes.
  path("/conversations", {bound("GET", "get_conversations", get_conversations), bound("POST", "post_conversations", post_conversations)});
  path("/conversations/archived", {bound("GET", "get_conversations_archived", get_conversations_archived)});
  path("/conversations/{conversation_id}", {bound("PATCH", "patch_conversations_by_conversation_id", patch_conversations_by_conversation_id),
                                            bound("DELETE", "delete_conversations_by_conversation_id", delete_conversations_by_conversation_id)});
  path("/conversations/{conversation_id}/compact", {bound("POST", "post_conversations_compact", post_conversations_compact)});
  path("/conversations/{conversation_id}/export", {bound("POST", "post_conversations_export", post_conversations_export)});
  path("/conversations/{conversation_id}/export/download",
       {bound("GET", "get_conversations_export_download", get_conversations_export_download)});
  path("/conversations/{conversation_id}/export/reveal",
       {bound("POST", "post_conversations_export_reveal", post_conversations_export_reveal)});
  path("/conversations/{conversation_id}/generated-files",
       {bound("GET", "get_conversations_generated_files", get_conversations_generated_files)});
  path("/conversations/{conversation_id}/interactions", {bound("GET", "get_conversations_interactions", get_conversations_interactions)});
  path("/conversations/{conversation_id}/interactions/{interaction_id}/cancel",
       {bound("POST", "post_conversations_interactions_cancel", post_conversations_interactions_cancel)});
  path("/conversations/{conversation_id}/interactions/{interaction_id}/submit",
       {bound("POST", "post_conversations_interactions_submit", post_conversations_interactions_submit)});
  path("/conversations/{conversation_id}/messages", {bound("GET", "get_conversations_messages", get_conversations_messages)});
  path("/conversations/{conversation_id}/pending-items",
       {bound("GET", "get_conversations_pending_items", get_conversations_pending_items)});
  path("/conversations/{conversation_id}/pending-items/{item_id}",
       {bound("DELETE", "delete_conversations_pending_items_by_item_id", delete_conversations_pending_items_by_item_id)});
  path("/conversations/{conversation_id}/permission-requests",
       {bound("GET", "get_conversations_permission_requests", get_conversations_permission_requests)});
  path("/conversations/{conversation_id}/permission-requests/{tool_call_id}/approve",
       {bound("POST", "post_conversations_permission_requests_approve", post_conversations_permission_requests_approve)});
  path("/conversations/{conversation_id}/permission-requests/{tool_call_id}/cancel",
       {bound("POST", "post_conversations_permission_requests_cancel", post_conversations_permission_requests_cancel)});
  path("/conversations/{conversation_id}/permission-requests/{tool_call_id}/deny",
       {bound("POST", "post_conversations_permission_requests_deny", post_conversations_permission_requests_deny)});
  path("/conversations/{conversation_id}/runs", {bound("POST", "post_conversations_runs", post_conversations_runs)});
  path("/conversations/{conversation_id}/runs/cancel-current",
       {bound("POST", "post_conversations_runs_cancel_current", post_conversations_runs_cancel_current)});
  path("/conversations/{conversation_id}/source",
       {bound("GET", "get_conversations_source", get_conversations_source), bound("PATCH", "patch_conversations_source", patch_conversations_source)});
  path("/conversations/{conversation_id}/tasks", {bound("GET", "get_conversations_tasks", get_conversations_tasks)});
  path("/conversations/{conversation_id}/team", {bound("GET", "get_conversations_team", get_conversations_team)});
  path("/conversations/{conversation_id}/team/teammates/{agent_id}/transcript",
       {bound("GET", "get_conversations_team_teammates_transcript", get_conversations_team_teammates_transcript)});
  path("/conversations/{conversation_id}/turn-stage",
       {bound("GET", "get_conversations_turn_stage", get_conversations_turn_stage),
        bound("DELETE", "delete_conversations_turn_stage", delete_conversations_turn_stage)});
  path("/conversations/{conversation_id}/prompt-optimizations",
       {stub("POST", "post_conversations_prompt_optimizations")});
  if (auto s = r.status(); !s) return fail(s.error());
  if (auto s = main.merge(std::move(*share_router)); !s) return fail(s.error());

  // Files, workspace, local files, employees, templates, inbox, skills, schedules, channels, runs,
  // diagnostics logs and network, ending with /network/probe.
  path("/channels", {stub("GET", "get_channels")});
  path("/channels/conversations", {stub("GET", "get_channels_conversations")});
  path("/channels/dingtalk/greeting", {stub("POST", "post_channels_dingtalk_greeting")});
  path("/channels/telegram/config", {stub("POST", "post_channels_telegram_config")});
  path("/channels/telegram/pairing", {stub("POST", "post_channels_telegram_pairing")});
  path("/channels/telegram/pairings/pending", {stub("GET", "get_channels_telegram_pairings_pending")});
  path("/channels/telegram/pairings/users", {stub("GET", "get_channels_telegram_pairings_users")});
  path("/channels/telegram/pairings/{code}", {stub("DELETE", "delete_channels_telegram_pairings_by_code")});
  path("/channels/telegram/pairings/{code}/approve",
       {stub("POST", "post_channels_telegram_pairings_approve")});
  path("/channels/telegram/users/{user_id}", {stub("DELETE", "delete_channels_telegram_users_by_user_id")});
  path("/channels/wecom/config", {stub("POST", "post_channels_wecom_config")});
  path("/channels/wecom/registration/scan", {stub("POST", "post_channels_wecom_registration_scan")});
  path("/channels/wecom/registration/scan/{scode}/poll",
       {stub("POST", "post_channels_wecom_registration_scan_poll")});
  path("/channels/whatsapp/allow-from",
       {stub("GET", "get_channels_whatsapp_allow_from"), stub("PUT", "put_channels_whatsapp_allow_from")});
  path("/channels/{platform}",
       {stub("GET", "get_channels_by_platform"), stub("DELETE", "delete_channels_by_platform")});
  path("/channels/{platform}/enabled", {stub("PATCH", "patch_channels_enabled")});
  path("/channels/{platform}/registration", {stub("POST", "post_channels_registration")});
  path("/channels/{platform}/registration/{device_code}/poll",
       {stub("POST", "post_channels_registration_poll")});
  path("/channels/{platform}/secret/reveal", {stub("POST", "post_channels_secret_reveal")});
  path("/conversations/{conversation_id}/files/{file_id}/download",
       {bound("GET", "get_conversations_files_download", get_conversations_files_download)});
  path("/conversations/{conversation_id}/files/{file_id}/open",
       {bound("POST", "post_conversations_files_open", post_conversations_files_open)});
  path("/conversations/{conversation_id}/files/{file_id}/preview",
       {bound("GET", "get_conversations_files_preview", get_conversations_files_preview)});
  path("/conversations/{conversation_id}/files/{file_id}/reveal",
       {bound("POST", "post_conversations_files_reveal", post_conversations_files_reveal)});
  path("/conversations/{conversation_id}/files/{file_id}/save-as",
       {bound("POST", "post_conversations_files_save_as", post_conversations_files_save_as)});
  path("/conversations/{conversation_id}/workspace",
       {bound("GET", "get_conversations_workspace", get_conversations_workspace), bound("PUT", "put_conversations_workspace", put_conversations_workspace),
        bound("DELETE", "delete_conversations_workspace", delete_conversations_workspace)});
  path("/conversations/{conversation_id}/workspace/artifacts/resolve",
       {bound("POST", "post_conversations_workspace_artifacts_resolve", post_conversations_workspace_artifacts_resolve)});
  path("/conversations/{conversation_id}/workspace/directory",
       {bound("GET", "get_conversations_workspace_directory", get_conversations_workspace_directory)});
  path("/conversations/{conversation_id}/workspace/files/download",
       {bound("GET", "get_conversations_workspace_files_download", get_conversations_workspace_files_download)});
  path("/conversations/{conversation_id}/workspace/files/open",
       {bound("POST", "post_conversations_workspace_files_open", post_conversations_workspace_files_open)});
  path("/conversations/{conversation_id}/workspace/files/preview",
       {bound("GET", "get_conversations_workspace_files_preview", get_conversations_workspace_files_preview)});
  path("/conversations/{conversation_id}/workspace/open",
       {bound("POST", "post_conversations_workspace_open", post_conversations_workspace_open)});
  path("/diagnostics/logs", {stub("POST", "post_diagnostics_logs")});
  path("/employee-templates", {stub("GET", "get_employee_templates")});
  path("/employee-templates/sync", {stub("POST", "post_employee_templates_sync")});
  path("/employees", {stub("GET", "get_employees"), stub("POST", "post_employees")});
  path("/employees/{employee_id}",
       {stub("GET", "get_employees_by_employee_id"), stub("PATCH", "patch_employees_by_employee_id"),
        stub("DELETE", "delete_employees_by_employee_id")});
  path("/employees/{employee_id}/active-run", {stub("GET", "get_employees_active_run")});
  path("/employees/{employee_id}/runs", {stub("POST", "post_employees_runs")});
  path("/employees/{employee_id}/runs/cancel", {stub("POST", "post_employees_runs_cancel")});
  path("/expert-team-templates", {bound("GET", "get_expert_team_templates", get_expert_team_templates)});
  path("/expert-team-templates/sync",
       {bound("POST", "post_expert_team_templates_sync", post_expert_team_templates_sync)});
  path("/inbox", {bound("GET", "get_inbox", get_inbox)});
  path("/inbox/unread-count", {bound("GET", "get_inbox_unread_count", get_inbox_unread_count)});
  path("/inbox/{employee_id}/read-all", {bound("POST", "post_inbox_read_all", post_inbox_read_all)});
  path("/inbox/{employee_id}/{entry_id}/read", {bound("POST", "post_inbox_read", post_inbox_read)});
  path("/local-files/clipboard", {stub("POST", "post_local_files_clipboard")});
  path("/local-files/open", {stub("POST", "post_local_files_open")});
  path("/local-files/prepare-chat-image", {stub("POST", "post_local_files_prepare_chat_image")});
  path("/local-files/preview", {stub("POST", "post_local_files_preview")});
  path("/local-files/reveal", {stub("POST", "post_local_files_reveal")});
  path("/local-files/save-as", {stub("POST", "post_local_files_save_as")});
  path("/network/status", {bound("GET", "get_network_status", get_network_status)});
  path("/prompt-optimizations", {stub("POST", "post_prompt_optimizations")});
  path("/runs/active", {bound("GET", "get_runs_active", get_runs_active)});
  path("/runs/{run_id}", {bound("GET", "get_runs_by_run_id", get_runs_by_run_id)});
  path("/runs/{run_id}/cancel", {bound("POST", "post_runs_cancel", post_runs_cancel)});
  path("/schedules", {stub("GET", "get_schedules"), stub("POST", "post_schedules")});
  path("/schedules/{schedule_id}",
       {stub("GET", "get_schedules_by_schedule_id"), stub("PATCH", "patch_schedules_by_schedule_id"),
        stub("DELETE", "delete_schedules_by_schedule_id")});
  path("/schedules/{schedule_id}/cancel", {stub("POST", "post_schedules_cancel")});
  path("/schedules/{schedule_id}/occurrences", {stub("GET", "get_schedules_occurrences")});
  path("/schedules/{schedule_id}/occurrences/skip", {stub("POST", "post_schedules_occurrences_skip")});
  path("/schedules/{schedule_id}/occurrences/unskip", {stub("POST", "post_schedules_occurrences_unskip")});
  path("/schedules/{schedule_id}/restore", {stub("POST", "post_schedules_restore")});
  path("/schedules/{schedule_id}/runs", {stub("POST", "post_schedules_runs")});
  path("/skills", {bound("GET", "get_skills", get_skills)});
  path("/skills/agent-global/open-directory", {bound("POST", "post_skills_agent_global_open_directory", post_skills_agent_global_open_directory)});
  path("/skills/custom", {bound("GET", "get_skills_custom", get_skills_custom), bound("POST", "post_skills_custom", post_skills_custom)});
  path("/skills/custom/{skill_id}", {bound("PATCH", "patch_skills_custom_by_skill_id", patch_skills_custom_by_skill_id),
                                     bound("DELETE", "delete_skills_custom_by_skill_id", delete_skills_custom_by_skill_id)});
  path("/skills/marketplace", {bound("GET", "get_skills_marketplace", get_skills_marketplace)});
  path("/skills/marketplace/{package_id}/install", {bound("POST", "post_skills_marketplace_install", post_skills_marketplace_install)});
  path("/skills/marketplace/{package_id}/preview", {bound("GET", "get_skills_marketplace_preview", get_skills_marketplace_preview)});
  path("/skills/registry/refresh", {bound("POST", "post_skills_registry_refresh", post_skills_registry_refresh)});
  path("/skills/shares", {bound("GET", "get_skills_shares", get_skills_shares)});
  path("/skills/shares/install", {bound("POST", "post_skills_shares_install", post_skills_shares_install)});
  path("/skills/shares/{storage_id}", {bound("DELETE", "delete_skills_shares_by_storage_id", delete_skills_shares_by_storage_id)});
  path("/skills/sync", {bound("POST", "post_skills_sync", post_skills_sync)});
  path("/skills/workspace", {bound("GET", "get_skills_workspace", get_skills_workspace)});
  path("/skills/{skill_id}",
       {bound("GET", "get_skills_by_skill_id", get_skills_by_skill_id), bound("PATCH", "patch_skills_by_skill_id", patch_skills_by_skill_id)});
  path("/skills/{skill_id}/export", {bound("GET", "get_skills_export", get_skills_export), bound("POST", "post_skills_export", post_skills_export)});
  path("/skills/{skill_id}/export/reveal", {bound("POST", "post_skills_export_reveal", post_skills_export_reveal)});
  path("/skills/{skill_id}/shares", {bound("POST", "post_skills_shares", post_skills_shares)});
  path("/subagent-transcripts/{transcript_ref}", {bound("GET", "get_subagent_transcripts_by_transcript_ref", get_subagent_transcripts_by_transcript_ref)});
  path("/workplace-directory", {stub("GET", "get_workplace_directory")});
  path("/network/probe", {bound("POST", "post_network_probe", post_network_probe)});
  if (auto s = r.status(); !s) return fail(s.error());
  return main;
}

}  // namespace tarvo::web_api
