#pragma once
// The "connector-restore" job of every server start: the MCP servers, then the listed channels one after the
// other (in the platform list's order), then the sessions whose queued messages wait.
// Its record goes queued, running, then succeeded or failed with "job:updated" on each change.
#include <memory>

#include "common/async/task_fwd.h"
#include "web_api/jobs/job_table.h"

namespace tarvo::web_api {

struct WebApiState;

inline constexpr const char* kConnectorRestoreJobKind = "connector-restore";

// Registers the job (or finds the one still active) and starts its task without waiting for it.
async::Task<void> start_connector_restore_job(std::shared_ptr<WebApiState> state);
// The job's work: {"restored": [...]} or the failures ("MCP: ...") joined by "；".
async::Task<JobOutcome> run_connector_restore(std::shared_ptr<WebApiState> state);

}  // namespace tarvo::web_api
