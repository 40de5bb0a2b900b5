#pragma once
// What the manual and the periodic runs share when they report a cycle: the diagnostics record appended
// off the I/O thread, and the stage a failure names.
#include <cstdint>
#include <optional>
#include <string>

#include "common/async/task_fwd.h"
#include "common/result.h"
#include "logging/telemetry.h"
#include "server/cloud_storage/cloud_storage_client.h"

namespace tarvo::server::cloud_sync {

// Appends to the data home's metrics.jsonl on a blocking worker; never fails to its caller.
async::Task<void> record_sync_diagnostic(logging::telemetry::DiagnosticEntry entry);
// The rest of the first text of the chain, outermost first, that starts with "cloud_sync_stage=".
std::optional<std::string> failure_stage_of(const Error& error);
// The first text of the chain, outermost first, that is no stage label: what went wrong, for the user.
std::string failure_message_of(const Error& error);
// The whole chain without its stage labels ("a: b: c"): the raw text kept behind a failure's details.
std::string failure_details_of(const Error& error);
// The same without the unreadable answer's own sentence: what was wrong with the answer.
std::string unreadable_details_of(const Error& error);
inline constexpr const char* kCloudUnreachableText = "无法连接到云端，请检查网络后重试";
// A 401 that renewing the session key did not mend: only signing in again does.
inline constexpr const char* kSignInAgainText = "云端登录已失效，请退出后重新登录再同步";
inline constexpr const char* kCloudServiceDownText = "云端服务暂时不可用，请稍后重试";
inline constexpr const char* kCloudRefusedText = "云端未能处理同步请求，请稍后重试；一直如此请联系管理员";
inline constexpr const char* kCloudTooLargeText = "同步的内容超过了云端允许的大小，请精简后重试";
inline constexpr const char* kCloudTooManyRequestsText = "云同步请求过于频繁，请稍后重试";
// What the user reads of the cloud's error answer of this status (its own text goes to the details).
const char* cloud_refusal_text(std::uint16_t status);

// A failed run as the user reads it: what went wrong in Chinese ("云同步失败：…"), and the raw text.
struct SyncFailureNote {
  std::string message;
  std::optional<std::string> details;
};
// Told apart by what failed: the cloud out of reach, an answer it gave that cannot be read, a refused
// session key, the cloud's error answer (5xx, else 4xx), or a failure here, whose own text is shown.
SyncFailureNote sync_failure_note(const cloud_storage::CloudError& error);

}  // namespace tarvo::server::cloud_sync
