#include "web_api/diagnostics/diagnostics_routes.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "common/async/run_blocking.h"
#include "common/async/spawn.h"
#include "common/json_record.h"
#include "startup/host_start.h"
#include "logging/log_account.h"
#include "logging/log_level.h"
#include "logging/logging.h"
#include "server/skills/shell_open.h"
#include "storage/global_config_store.h"
#include "logging/telemetry.h"
#include "web_api/api_core.h"
#include "web_api/http/api_error.h"
#include "web_api/http/event_owners.h"
#include "web_api/http/extractors.h"
#include "net/http_headers.h"

namespace tarvo::web_api {

namespace fs = std::filesystem;
using net::ServerRequest;
using net::ServerResponse;
using StatePtr = std::shared_ptr<WebServerState>;

struct FrontendDiagnosticPayload {
  std::string event;
  std::optional<FrontendDiagnosticLevel> level;
  std::optional<bool> ok;
  std::optional<std::string> conversation_id;
  std::optional<std::string> run_id;
  std::optional<std::string> message_id;
  std::optional<std::string> client_message_id;
  std::optional<std::string> tool_call_id;
  std::optional<std::string> agent_id;
  std::optional<std::string> interaction_id;
  std::optional<std::string> task_id;
  std::optional<std::string> command;
  std::optional<std::uint64_t> duration_ms;
  std::optional<std::uint64_t> elapsed_ms;
  std::optional<std::string> error;
  std::optional<nlohmann::json> payload;

  static auto json_record() {
    using tarvo::field;
    using P = FrontendDiagnosticPayload;
    return tarvo::record(
               "FrontendDiagnosticPayload", field("event", &P::event), field("level", &P::level),
               field("ok", &P::ok), field("conversationId", &P::conversation_id), field("runId", &P::run_id),
               field("messageId", &P::message_id), field("clientMessageId", &P::client_message_id),
               field("toolCallId", &P::tool_call_id), field("agentId", &P::agent_id),
               field("interactionId", &P::interaction_id), field("taskId", &P::task_id),
               field("command", &P::command), field("durationMs", &P::duration_ms),
               field("elapsedMs", &P::elapsed_ms), field("error", &P::error), field("payload", &P::payload))
        .accept_array();
  }
};

namespace {

constexpr const char* kTarget = "app_lib::web_api";

logging::telemetry::DiagnosticLevel entry_level(FrontendDiagnosticLevel level) {
  switch (level) {
    case FrontendDiagnosticLevel::debug:
      return logging::telemetry::DiagnosticLevel::debug;
    case FrontendDiagnosticLevel::info:
      return logging::telemetry::DiagnosticLevel::info;
    case FrontendDiagnosticLevel::warn:
      return logging::telemetry::DiagnosticLevel::warn;
    case FrontendDiagnosticLevel::error:
      break;
  }
  return logging::telemetry::DiagnosticLevel::error;
}

// The account a page's report is for: the one its header names, "" for a page that names none or shows
// the sign-in.
std::string reporting_account(const net::HttpHeaders& headers) {
  auto named = headers.get(kAccountHeader);
  if (!named || *named == kSignedOutAccount) return std::string();
  return *named;
}

fs::path data_home_of(const WebServerState& state) {
  return state.api ? state_data_home(*state.api) : fs::path();
}

ServerResponse json_answer(const WebServerState& state, const ServerRequest& request, nlohmann::json value) {
  return api_json_response(state, request.headers, ApiResult<nlohmann::json>(std::move(value)));
}

ServerResponse failure(const WebServerState& state, const ServerRequest& request, std::string message) {
  return api_json_response(
      state, request.headers,
      ApiResult<nlohmann::json>(tl::unexpected(unprocessable_error(std::move(message)))));
}

}  // namespace

Result<logging::telemetry::DiagnosticEntry> frontend_diagnostic_entry(const nlohmann::json& diagnostic) {
  DecodeContext cx(false);
  FrontendDiagnosticPayload p;
  if (!JsonCodec<FrontendDiagnosticPayload>::decode(diagnostic, p, cx)) {
    const std::string where = cx.path_text();
    return fail(where.empty() ? cx.error().message() : where + ": " + cx.error().message());
  }
  // The event name and the ids are kept as the page sent them: they are what the file is searched by, and
  // a mask inside one ("desk-click", "task-1") would make it another. The texts (command, error, payload)
  // are masked.
  auto entry = logging::telemetry::diagnostic_entry_new_with_source(
      std::move(p.event), logging::telemetry::DiagnosticSource::frontend);
  if (p.level) entry.level = entry_level(*p.level);
  if (p.ok) entry.ok = *p.ok;
  entry.conversation_id = std::move(p.conversation_id);
  entry.run_id = std::move(p.run_id);
  entry.message_id = std::move(p.message_id);
  entry.client_message_id = std::move(p.client_message_id);
  entry.tool_call_id = std::move(p.tool_call_id);
  entry.agent_id = std::move(p.agent_id);
  entry.interaction_id = std::move(p.interaction_id);
  entry.task_id = std::move(p.task_id);
  if (p.command) entry.command = logging::telemetry::redact_secrets(*p.command);
  entry.duration_ms = p.duration_ms;
  entry.elapsed_ms = p.elapsed_ms;
  if (p.error) entry = logging::telemetry::diagnostic_entry_with_error(std::move(entry), std::move(*p.error));
  if (p.payload) entry = logging::telemetry::diagnostic_entry_with_payload(std::move(entry), std::move(*p.payload));
  return entry;
}

async::Task<ServerResponse> get_diagnostics_log_level(StatePtr state, ServerRequest request) {
  auto read = [global = data_home_of(*state) / "global"] {
    return storage::GlobalConfigStore::open(global).get("log_level");
  };
  auto stored = co_await async::run_blocking(std::move(read));
  if (!stored) co_return failure(*state, request, stored.error().message());
  std::string level = "info";
  if (*stored)
    if (auto known = startup::parse_log_level_text(**stored)) level = *known;
  co_return json_answer(*state, request, level);
}

async::Task<ServerResponse> put_diagnostics_log_level(StatePtr state, ServerRequest request,
                                                      RouteInputs<BodyOf<LogLevelRequest>, 0> in) {
  auto& body = in.input;
  // Taken as sent: a level with a space around it is not a level.
  auto level = startup::parse_log_level(body.level);
  if (!level) co_return failure(*state, request, "无效的日志等级: " + body.level);
  // In force at once, also when the store below fails.
  logging::set_global_log_level(*level);
  auto store = [global = data_home_of(*state) / "global", name = std::string(logging::level_name(*level))] {
    return storage::GlobalConfigStore::open(global).set("log_level", name);
  };
  auto stored = co_await async::run_blocking(std::move(store));
  if (!stored) co_return failure(*state, request, stored.error().message());
  co_return json_answer(*state, request, nullptr);
}

async::Task<ServerResponse> post_diagnostics_events(StatePtr state, ServerRequest request,
                                                    RouteInputs<BodyOf<FrontendDiagnosticRequest>, 0> in) {
  auto& body = in.input;
  // Masking the page's texts reads every byte of them, and a diagnostic may be hundreds of kilobytes: that
  // work runs on the blocking pool, so the connection's thread goes on serving other requests meanwhile.
  auto build = [diagnostic = std::move(body.diagnostic)] { return frontend_diagnostic_entry(diagnostic); };
  auto entry = co_await async::run_blocking(std::move(build));
  if (!entry)
    co_return api_json_response(
        *state, request.headers,
        ApiResult<nlohmann::json>(tl::unexpected(api_error_from_json(entry.error()))));
  // Under the data home, never the workspace root: that is the user's own project folder.
  const fs::path home = data_home_of(*state);
  // Filed under the account the page names (the account layer let it through only while that account is
  // the one signed in); a report that names none is nobody's, never whoever is signed in now.
  auto account = std::make_shared<const std::string>(reporting_account(request.headers));
  auto executor = co_await boost::asio::this_coro::executor;
  auto write = [home, account, line = std::move(*entry)]() mutable -> async::Task<void> {
    auto record = [home, account, line = std::move(line)]() mutable {
      logging::LogAccountEntry entered(account);
      logging::telemetry::record_diagnostic(home, std::move(line));
    };
    auto written = co_await async::run_blocking(std::move(record));
    if (!written)
      TLOG_WARN(kTarget, "[web-api] frontend diagnostic write task failed: {}", written.error().full_text());
  };
  async::spawn(executor, std::move(write));
  co_return json_answer(*state, request, nullptr);
}

Status open_logs_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail("无法创建日志目录：" + ec.message());
  const std::string path = folder.string();
  if (auto checked = server::skills::require_absolute_existing_path(path); !checked)
    return fail(checked.error());
  return server::skills::shell_open_path(path);
}

async::Task<ServerResponse> post_diagnostics_logs_folder(StatePtr state, ServerRequest request) {
  auto open = [logs = data_home_of(*state) / "logs"]() -> Status { return open_logs_folder(logs); };
  auto opened = co_await async::run_blocking(std::move(open));
  if (!opened) co_return failure(*state, request, opened.error().message());
  co_return json_answer(*state, request, nullptr);
}

}  // namespace tarvo::web_api
