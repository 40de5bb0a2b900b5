#include "web_api/jobs/job_table.h"

#include "common/time_text.h"
#include "common/uuid.h"

namespace tarvo::web_api {

namespace {

nlohmann::json optional_time(const std::optional<std::chrono::system_clock::time_point>& time) {
  if (!time) return nullptr;
  return format_rfc3339_z(*time);
}

}  // namespace

nlohmann::json job_record_json(const JobRecord& record) {
  nlohmann::json out = nlohmann::json::object();
  out["jobId"] = record.job_id;
  out["kind"] = record.kind;
  out["status"] = record.status;
  out["createdAt"] = format_rfc3339_z(record.created_at);
  out["startedAt"] = optional_time(record.started_at);
  out["completedAt"] = optional_time(record.completed_at);
  out["result"] = record.result ? *record.result : nlohmann::json(nullptr);
  out["error"] = record.error ? nlohmann::json(*record.error) : nlohmann::json(nullptr);
  return out;
}

void emit_job_updated(const HostEventSender& events, const JobRecord& record) {
  events.emit("job:updated", job_record_json(record));
}

ApiResult<nlohmann::json> job_response(const JobRecord& record) { return job_record_json(record); }

std::string new_job_id() { return "job-" + new_uuid_v4_text(); }

}  // namespace tarvo::web_api
