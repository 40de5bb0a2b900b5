#pragma once
// What the manual and the periodic runs share when they report a cycle: the diagnostics record appended
// off the I/O thread, and the stage a failure names.
#include <optional>
#include <string>

#include "common/async/task_fwd.h"
#include "common/result.h"
#include "logging/telemetry.h"

namespace tarvo::server::cloud_sync {

// Appends to the data home's metrics.jsonl on a blocking worker; never fails to its caller.
async::Task<void> record_sync_diagnostic(logging::telemetry::DiagnosticEntry entry);
// The rest of the first text of the chain, outermost first, that starts with "cloud_sync_stage=".
std::optional<std::string> failure_stage_of(const Error& error);
// The first text of the chain, outermost first, that is no stage label: what went wrong, for the user.
std::string failure_message_of(const Error& error);
inline constexpr const char* kCloudUnreachableText = "无法连接到云端，请检查网络后重试";

}  // namespace tarvo::server::cloud_sync
