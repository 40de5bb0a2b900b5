#include "web_api/runs/run_book.h"

#include "common/time_text.h"

namespace tarvo::web_api {

const char* run_status_name(RunStatus status) {
  switch (status) {
    case RunStatus::Queued:
      return "queued";
    case RunStatus::Running:
      return "running";
    case RunStatus::Cancelling:
      return "cancelling";
    case RunStatus::Succeeded:
      return "succeeded";
    case RunStatus::Cancelled:
      return "cancelled";
    case RunStatus::Failed:
      return "failed";
  }
  return "queued";
}

nlohmann::json run_record_json(const RunRecord& record) {
  nlohmann::json out = nlohmann::json::object();
  out["runId"] = record.run_id;
  out["conversationId"] = record.conversation_id;
  out["status"] = run_status_name(record.status);
  out["startedAt"] = format_rfc3339_z(record.started_at);
  out["completedAt"] = record.completed_at ? nlohmann::json(format_rfc3339_z(*record.completed_at)) : nlohmann::json();
  out["error"] = record.error ? nlohmann::json(*record.error) : nlohmann::json();
  return out;
}

}  // namespace tarvo::web_api
