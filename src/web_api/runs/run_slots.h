#pragma once
// The application state's slice of runs: the run book, the queues of messages sent while their
// conversation was busy, and the run start and lead resume the wakes use.
#include <memory>

#include "web_api/runs/resume_request.h"

namespace tarvo::runtime {
namespace pending { class PendingQueueManager; }
}

namespace tarvo::web_api {

struct WebApiState;
struct RunBook;
struct ActiveEmployeeRuns;

struct RunSlots {
  RunSlots();  // an empty run book

  // The queues of messages sent while their conversation was busy; none only in hand-built states (the
  // pending-items route then lists nothing).
  std::shared_ptr<runtime::pending::PendingQueueManager> pending_queue{};
  // The run start the wakes use; none until the run routes provide it (a wake then logs and starts nothing).
  StartOrQueueRun start_or_queue_run{};
  LeadResumeFn resume_lead{};
  // The runs the run routes queued or started, the current run of each conversation, the busy set.
  std::shared_ptr<RunBook> run_book;
  // The employees working now (memory only), one entry per employee.
  std::shared_ptr<ActiveEmployeeRuns> active_employee_runs;
};

RunSlots& run_slots(WebApiState& state);
const RunSlots& run_slots(const WebApiState& state);

}  // namespace tarvo::web_api
