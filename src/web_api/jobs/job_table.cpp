/*
 * Runs background work as jobs whose records can be read after the starting request has been
 * answered. start_background_job registers a queued record under a key of account and kind, then
 * spawns a task that marks it running, awaits the work and stores the outcome. find_job reads the
 * record back for the account that owns it. Every access to the registry's maps happens under its
 * mutex, while events go out from copies after the lock is released.
 */
#include "web_api/jobs/job_table.h"

#include "web_api/account_owner.h"

#include <boost/asio/this_coro.hpp>

#include <utility>

#include "common/async/spawn.h"
#include "common/async/task.h"
#include "common/time_text.h"
#include "common/uuid.h"
#include "web_api/api_core.h"
#include "web_api/host_services.h"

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
  // A queued job has null for both times, a running one only for completedAt.
  out["startedAt"] = optional_time(record.started_at);
  out["completedAt"] = optional_time(record.completed_at);
  // A job that succeeded with a JSON null result looks the same here as one without a result;
  // status tells them apart.
  out["result"] = record.result ? *record.result : nlohmann::json(nullptr);
  out["error"] = record.error ? nlohmann::json(*record.error) : nlohmann::json(nullptr);
  return out;
}

void emit_job_updated(const HostEventSender& events, const JobRecord& record) {
  events.emit("job:updated", job_record_json(record));
}

ApiResult<nlohmann::json> job_response(const JobRecord& record) { return job_record_json(record); }

std::string new_job_id() { return "job-" + new_uuid_v4_text(); }

namespace {

// One active job of a kind per account: another account's sync is never joined.
std::string job_hold_key(const std::string& owner, const std::string& kind) { return owner + '\n' + kind; }

}  // namespace

async::Task<JobRecord> start_background_job(std::shared_ptr<WebApiState> state, std::string kind,
                                            JobWork work) {
  JobRecord record;
  record.job_id = new_job_id();
  record.kind = kind;
  record.status = "queued";
  record.created_at = std::chrono::system_clock::now();

  JobRegistry& registry = *host_services(*state).job_table;
  const std::string owner = active_account_owner(core(*state));
  // Owner "u1" and kind "sync" give "u1\nsync", so the same kind under "u2" is a separate job.
  const std::string held_key = job_hold_key(owner, kind);
  std::optional<JobRecord> existing;
  {
    // The lookup and the registration share one lock; were it released in between, two
    // simultaneous starts could both find the key free and run the work twice.
    auto guard = co_await registry.mutex.lock();
    if (auto held = registry.active_jobs.find(held_key); held != registry.active_jobs.end()) {
      // A hold whose record is gone must not block the kind: it is dropped and the new job takes
      // the key.
      if (auto job = registry.jobs.find(held->second); job != registry.jobs.end())
        existing = job->second;
      else
        registry.active_jobs.erase(held);
    }
    if (!existing) {
      registry.active_jobs[held_key] = record.job_id;
      registry.jobs[record.job_id] = record;
      registry.owners[record.job_id] = owner;
    }
  }
  // Joining sends no event and discards the work passed in; the caller gets the other job's
  // record, which may already be running.
  if (existing) co_return std::move(*existing);

  // Announced before the task is spawned, so listeners hear of "queued" ahead of "running".
  emit_job_updated(core(*state).host_events, record);
  auto executor = co_await boost::asio::this_coro::executor;
  // The task holds its own reference to the state, since it can outlive the request that started
  // it.
  auto body = [state, job_id = record.job_id, kind, work = std::move(work)]() -> async::Task<void> {
    co_await mark_job_running(state, job_id);
    JobOutcome outcome = co_await work();
    co_await finish_job(state, job_id, kind, std::move(outcome));
  };
  async::spawn(executor, std::move(body));
  // This local copy still says "queued", even if the spawned task has already moved the stored
  // record on.
  co_return record;
}

async::Task<void> mark_job_running(std::shared_ptr<WebApiState> state, std::string job_id) {
  JobRegistry& registry = *host_services(*state).job_table;
  std::optional<JobRecord> running;
  {
    auto guard = co_await registry.mutex.lock();
    if (auto it = registry.jobs.find(job_id); it != registry.jobs.end()) {
      it->second.status = "running";
      it->second.started_at = std::chrono::system_clock::now();
      running = it->second;
    }
  }
  if (running) emit_job_updated(core(*state).host_events, *running);
}

async::Task<void> finish_job(std::shared_ptr<WebApiState> state, std::string job_id, std::string kind,
                             JobOutcome outcome) {
  JobRegistry& registry = *host_services(*state).job_table;
  std::optional<JobRecord> finished;
  {
    auto guard = co_await registry.mutex.lock();
    if (auto it = registry.jobs.find(job_id); it != registry.jobs.end()) {
      it->second.completed_at = std::chrono::system_clock::now();
      if (outcome) {
        it->second.status = "succeeded";
        it->second.result = std::move(*outcome);
      } else {
        it->second.status = "failed";
        it->second.error = std::move(outcome.error());
      }
      finished = it->second;
    }
    // The key is rebuilt from the owner recorded at the start, not from the active account: the
    // user may have switched accounts while the work ran, and the hold would then never be found.
    const auto owner = registry.owners.find(job_id);
    const std::string held_key = job_hold_key(owner != registry.owners.end() ? owner->second : "", kind);
    // Only the job named in the hold may release it; otherwise a late finish could free a key that
    // a newer job has taken.
    if (auto held = registry.active_jobs.find(held_key);
        held != registry.active_jobs.end() && held->second == job_id)
      registry.active_jobs.erase(held);
  }
  if (finished) emit_job_updated(core(*state).host_events, *finished);
}

async::Task<std::optional<JobRecord>> find_job(std::shared_ptr<WebApiState> state, std::string job_id) {
  JobRegistry& registry = *host_services(*state).job_table;
  std::optional<JobRecord> found;
  {
    auto guard = co_await registry.mutex.lock();
    const auto owner = registry.owners.find(job_id);
    // Ownership is judged against the account active now, so after a switch the former account's
    // jobs are unknown until it is active again. A job without an owner entry is unknown too.
    const bool own = owner != registry.owners.end() && owner->second == active_account_owner(core(*state));
    if (auto it = registry.jobs.find(job_id); it != registry.jobs.end() && own) found = it->second;
  }
  co_return found;
}

}  // namespace tarvo::web_api
