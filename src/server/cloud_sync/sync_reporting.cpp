/*
 * Turns a failed sync run into the words the user reads, and hands diagnostics to a blocking
 * worker. An error is a chain, its message first and then its causes, and texts with a fixed
 * prefix in it are stage labels. The helpers take the stage, the first readable text or the joined
 * rest from that chain; sync_failure_note combines them with the cloud's status.
 */
#include "server/cloud_sync/sync_reporting.h"

#include <string_view>

#include "common/async/run_blocking.h"
#include "common/async/task.h"
#include "storage/tarvo_home.h"

namespace tarvo::server::cloud_sync {

async::Task<void> record_sync_diagnostic(logging::telemetry::DiagnosticEntry entry) {
  // A named job: g++ 12 destroys a lambda temporary of a co_await expression twice.
  auto append = [entry = std::move(entry)]() mutable {
    logging::telemetry::record_diagnostic(storage::registered_data_home_dir(), std::move(entry));
  };
  (void)co_await async::run_blocking(std::move(append));
}

// With the message "cloud_sync_stage=s" and the causes "a" and "b", this gives "s",
// failure_message_of gives "a" and failure_details_of gives "a: b".
std::optional<std::string> failure_stage_of(const Error& error) {
  constexpr std::string_view prefix = "cloud_sync_stage=";
  if (error.message().starts_with(prefix)) return error.message().substr(prefix.size());
  for (const auto& cause : error.causes())
    if (cause.starts_with(prefix)) return cause.substr(prefix.size());
  return std::nullopt;
}

std::string failure_message_of(const Error& error) {
  constexpr std::string_view prefix = "cloud_sync_stage=";
  if (!error.message().starts_with(prefix)) return error.message();
  for (const auto& cause : error.causes())
    if (!cause.starts_with(prefix)) return cause;
  // Reached only when the whole chain is stage labels; the outermost label is then returned as it
  // stands.
  return error.message();
}

std::string failure_details_of(const Error& error) {
  constexpr std::string_view prefix = "cloud_sync_stage=";
  std::string out;
  auto add = [&out, prefix](const std::string& text) {
    if (text.starts_with(prefix)) return;
    if (!out.empty()) out += ": ";
    out += text;
  };
  add(error.message());
  for (const auto& cause : error.causes()) add(cause);
  return out;
}

std::string unreadable_details_of(const Error& error) {
  constexpr std::string_view prefix = "cloud_sync_stage=";
  const std::string_view own = cloud_storage::kUnreadableAnswerText;
  std::string out;
  auto add = [&out, prefix, own](const std::string& text) {
    if (text.starts_with(prefix) || text == own) return;
    if (!out.empty()) out += ": ";
    out += text;
  };
  add(error.message());
  for (const auto& cause : error.causes()) add(cause);
  return out;
}

// 413 and 429 are picked out before the range test, as both would otherwise read as the general
// refusal; 503 gives the service-down text, 404 the refusal.
const char* cloud_refusal_text(std::uint16_t status) {
  if (status == 413) return kCloudTooLargeText;
  if (status == 429) return kCloudTooManyRequestsText;
  return status >= 500 ? kCloudServiceDownText : kCloudRefusedText;
}

SyncFailureNote sync_failure_note(const cloud_storage::CloudError& error) {
  const std::string raw = failure_details_of(error.error);
  auto note = [&raw](std::string said) {
    SyncFailureNote out{"云同步失败：" + said, std::nullopt};
    // Details stay unset when they would only repeat the sentence: a lone "x" gives none, while
    // "x" caused by "y" gives "x: y".
    if (raw != said) out.details = raw;
    return out;
  };
  if (error.unreachable) return note(kCloudUnreachableText);
  if (error.unreadable) {
    SyncFailureNote out = note(std::string(cloud_storage::kUnreadableAnswerText));
    out.details = unreadable_details_of(error.error);
    return out;
  }
  // Has to come before the general gateway case, where a 401 would get the plain refusal text.
  if (error.gateway && error.gateway->status == 401) {
    SyncFailureNote out = note(kSignInAgainText);
    out.details = error.gateway->text();
    return out;
  }
  if (error.gateway) {
    SyncFailureNote out = note(cloud_refusal_text(error.gateway->status));
    out.details = error.gateway->text();
    return out;
  }
  return note(failure_message_of(error.error));
}

}  // namespace tarvo::server::cloud_sync
