#pragma once
// Background jobs of the web API: the record a job route answers and every "job:updated" event carries,
// the registry of jobs with the one active job of each kind, and the steps every job body goes through.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include <tl/expected.hpp>

#include "common/async/async_mutex.h"
#include "common/async/task_fwd.h"
#include "web_api/http/api_error.h"
#include "web_api/http/host_event_sender.h"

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

// The registry of jobs. `jobs` keeps finished records; `active_jobs` maps a deduplication key (the
// account and the kind) to the job that holds it; `owners` says whose each job is: a job is found, and
// joined, only by the account it was started for. All are guarded by `mutex`, which is never held across
// anything but their updates.
struct JobRegistry {
  async::AsyncMutex mutex;
  std::map<std::string, JobRecord> jobs;
  std::map<std::string, std::string> active_jobs;
  std::map<std::string, std::string> owners;  // job id -> account folder name ("" for nobody)
};
using JobTable = JobRegistry;

struct WebApiState;

// What a job's work ends with: its result, or the outermost message of its failure.
using JobOutcome = tl::expected<nlohmann::json, std::string>;
using JobWork = std::function<async::Task<JobOutcome>()>;

// Sends "job:updated" with the record as payload; nothing is reported when nobody listens.
void emit_job_updated(const HostEventSender& events, const JobRecord& record);

// The record as a handler's answer.
ApiResult<nlohmann::json> job_response(const JobRecord& record);

// "job-" + a new random UUID.
std::string new_job_id();

// Answers the kind's queued or running job of the active account when there is one; otherwise registers a
// new "queued" job for that account,
// announces it and starts `work` as a task of its own (running, the work, then its end), not awaited.
async::Task<JobRecord> start_background_job(std::shared_ptr<WebApiState> state, std::string kind,
                                            JobWork work);
// "running" with its start time, announced; nothing when the registry does not hold the job.
async::Task<void> mark_job_running(std::shared_ptr<WebApiState> state, std::string job_id);
// "succeeded" or "failed" with the end time, announced; the kind is free again when this job held it.
async::Task<void> finish_job(std::shared_ptr<WebApiState> state, std::string job_id, std::string kind,
                             JobOutcome outcome);
// A copy of the job's record, if the registry holds it for the active account (another's is unknown).
async::Task<std::optional<JobRecord>> find_job(std::shared_ptr<WebApiState> state, std::string job_id);

}  // namespace tarvo::web_api
