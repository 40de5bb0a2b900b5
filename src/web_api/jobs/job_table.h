#pragma once
// Background jobs of the web API: the record a job route answers and every "job:updated" event carries,
// and the table of jobs with the deduplication keys held by the jobs still queued or running.
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/async/async_mutex.h"
#include "web_api/server/api_error.h"
#include "web_api/server/host_event_sender.h"

namespace tarvo::web_api {

struct JobRecord {
  std::string job_id;
  std::string kind;
  std::string status;  // "queued", "running", "succeeded", "failed"
  std::chrono::system_clock::time_point created_at{};
  std::optional<std::chrono::system_clock::time_point> started_at;
  std::optional<std::chrono::system_clock::time_point> completed_at;
  std::optional<nlohmann::json> result;
  std::optional<std::string> error;
};

// The record as a JSON object: keys sorted, absent values as null, times as RFC 3339 UTC texts.
nlohmann::json job_record_json(const JobRecord& record);

// The registry of jobs. `jobs` keeps finished records; `active_jobs` maps a deduplication key to the job
// that holds it. Both are guarded by `mutex`, which is never held across anything but their updates.
struct JobTable {
  async::AsyncMutex mutex;
  std::map<std::string, JobRecord> jobs;
  std::map<std::string, std::string> active_jobs;
};

// Sends "job:updated" with the record as payload; nothing is reported when nobody listens.
void emit_job_updated(const HostEventSender& events, const JobRecord& record);

// The record as a handler's answer.
ApiResult<nlohmann::json> job_response(const JobRecord& record);

// "job-" + a new random UUID.
std::string new_job_id();

}  // namespace tarvo::web_api
