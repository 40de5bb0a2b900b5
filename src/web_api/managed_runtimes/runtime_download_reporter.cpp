#include "web_api/managed_runtimes/runtime_download_reporter.h"

#include <limits>

#include "logging/logging.h"
#include "web_api/managed_runtimes/runtime_operation.h"

namespace tarvo::web_api {

namespace {
constexpr const char* kTarget = "app_lib::web_api";

const char* flag(bool b) { return b ? "true" : "false"; }
}  // namespace

void WebRuntimeDownloadReporter::on_progress(const runtime::managed_runtimes::RuntimeDownloadProgress& p) {
  if (p.total_bytes && *p.total_bytes != 0) {
    const std::uint64_t total = *p.total_bytes;
    const std::uint64_t scaled = p.downloaded_bytes > std::numeric_limits<std::uint64_t>::max() / 100
                                     ? std::numeric_limits<std::uint64_t>::max()
                                     : p.downloaded_bytes * 100;
    std::uint64_t percent = std::min<std::uint64_t>(scaled / total, 100);
    percent -= percent % 25;
    if (last_percent_ != percent) {
      last_percent_ = percent;
      TLOG_INFO(kTarget,
                "[runtime-bootstrap] event=download_progress operation_id={} percent={} downloaded_bytes={} "
                "total_bytes={} attempt={}/{} resumed={}",
                operation_id_, percent, p.downloaded_bytes, total, p.attempt, p.max_attempts, flag(p.resumed));
    }
  }
  const bool done = p.total_bytes && p.downloaded_bytes >= *p.total_bytes;
  // An attempt whose bytes arrive in one piece still shows it downloaded before the install begins.
  if (done && !downloading_shown_)
    emit_runtime_download_progress(events_, *status_, operation_id_, "downloading", p.downloaded_bytes, p.total_bytes,
                                   p.attempt, p.max_attempts, p.resumed, std::nullopt);
  downloading_shown_ = true;
  emit_runtime_download_progress(events_, *status_, operation_id_, done ? "installing" : "downloading",
                                 p.downloaded_bytes, p.total_bytes, p.attempt, p.max_attempts, p.resumed,
                                 std::nullopt);
}

void WebRuntimeDownloadReporter::on_retry(std::uint8_t attempt, std::uint8_t max_attempts, const std::string& error) {
  TLOG_WARN(kTarget, "[runtime-bootstrap] event=download_retry operation_id={} attempt={}/{} error={}", operation_id_,
            attempt, max_attempts, error);
  emit_runtime_download_progress(events_, *status_, operation_id_, "retrying", 0, std::nullopt, attempt, max_attempts,
                                 false, error);
  downloading_shown_ = false;
}

}  // namespace tarvo::web_api
