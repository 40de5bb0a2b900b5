#pragma once
// The diagnostics routes: the saved log level (GET) and its change at once (PUT), a front-end event
// written to the telemetry log with its secrets masked, and the logs folder opened in the file manager.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/async/task_fwd.h"
#include "common/json_record.h"
#include "common/json_record_decl.h"
#include "common/result.h"
#include "net/http_server.h"
#include "web_api/http/route_inputs.h"
#include "web_api/http/web_server_state.h"

namespace tarvo::logging::telemetry {
struct DiagnosticEntry;
}

namespace tarvo::web_api {

// The levels a front-end event may carry, exactly in lower case.
enum class FrontendDiagnosticLevel { debug, info, warn, error };
inline auto json_enum(FrontendDiagnosticLevel) {
  using L = FrontendDiagnosticLevel;
  return tarvo::enum_names<L>(
      {{L::debug, "debug"}, {L::info, "info"}, {L::warn, "warn"}, {L::error, "error"}});
}

// What the front end reports: `event` required, every other member optional (a null `payload` is none).
// Also read from an array of exactly these sixteen values.
struct FrontendDiagnosticPayload;

// The event as its telemetry entry (source frontend): level, ok, the eight ids, the command masked, the
// durations, then the error (level error, ok false) and the masked payload. Fails with the JSON reader's
// message for a value that is not such a payload.
Result<logging::telemetry::DiagnosticEntry> frontend_diagnostic_entry(const nlohmann::json& diagnostic);

// The bodies of PUT /diagnostics/log-level and POST /diagnostics/events.
struct FrontendDiagnosticRequest {
  nlohmann::json diagnostic;
  static auto json_record() {
    return tarvo::record("FrontendDiagnosticRequest",
                         tarvo::field("diagnostic", &FrontendDiagnosticRequest::diagnostic));
  }
};

struct LogLevelRequest {
  std::string level;
  static auto json_record() {
    return tarvo::record("LogLevelRequest", tarvo::field("level", &LogLevelRequest::level));
  }
};

RouteHandler get_diagnostics_log_level;
InputRouteHandler<BodyOf<LogLevelRequest>, 0> put_diagnostics_log_level;
// Answers null as soon as the write has started; the line goes to <data home>/logs/metrics.jsonl.
InputRouteHandler<BodyOf<FrontendDiagnosticRequest>, 0> post_diagnostics_events;
// Creates the folder with its parents ("无法创建日志目录：" + the system's text), then opens it with the
// shell's checks (absolute, readable). Blocks: callers run it on a blocking worker.
Status open_logs_folder(const std::filesystem::path& folder);

RouteHandler post_diagnostics_logs_folder;

}  // namespace tarvo::web_api
