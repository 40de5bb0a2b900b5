#pragma once
// The web API's progress reporter of one runtime download: every notice becomes a
// "runtime:download-progress" step of its operation, and each new quarter of the total is logged once.
#include <memory>
#include <optional>
#include <string>

#include "runtime/managed_runtimes/downloader.h"
#include "web_api/http/host_event_sender.h"

namespace tarvo::web_api {

struct ManagedRuntimeStatus;

class WebRuntimeDownloadReporter : public runtime::managed_runtimes::RuntimeDownloadReporter {
 public:
  WebRuntimeDownloadReporter(std::string operation_id, HostEventSender events,
                             std::shared_ptr<ManagedRuntimeStatus> status)
      : operation_id_(std::move(operation_id)), events_(std::move(events)), status_(std::move(status)) {}

  void on_progress(const runtime::managed_runtimes::RuntimeDownloadProgress& progress) override;
  void on_retry(std::uint8_t attempt, std::uint8_t max_attempts, const std::string& error) override;

 private:
  std::string operation_id_;
  HostEventSender events_;
  std::shared_ptr<ManagedRuntimeStatus> status_;
  std::optional<std::uint64_t> last_percent_;  // the downloader reports from one thread
  bool downloading_shown_ = false;  // since the start or the last retry
};

}  // namespace tarvo::web_api
