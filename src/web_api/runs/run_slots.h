#pragma once
// The application state's slice of runs: the run book, the queues of messages sent while their
// conversation was busy, and the run start and lead resume the wakes use.
#include <functional>
#include <memory>
#include <string>

#include "common/async/task.h"
#include "web_api/server/api_error.h"

namespace tarvo::runtime {
class PendingQueueManager;
}

namespace tarvo::web_api {

struct WebApiState;
struct RunBook;

// The resume request a wake starts: "__resume_from_task_notification__" under a new run id.
struct ResumeRequest {
  std::string conversation_id;
  std::string message;
  std::string run_id;
};
// Starts the conversation's run, or queues the message while it is busy ("该对话正在处理中" when the
// conversation is already in progress).
using StartOrQueueRun =
    std::function<async::Task<ApiResult<void>>(std::shared_ptr<WebApiState>, ResumeRequest)>;
// The lead resume after a teammate's message (session id, agent name, team name).
using LeadResumeFn =
    std::function<async::Task<void>(std::weak_ptr<WebApiState>, std::string, std::string, std::string)>;

struct RunSlots {
  RunSlots();  // an empty run book

  // The queues of messages sent while their conversation was busy; none only in hand-built states (the
  // pending-items route then lists nothing).
  std::shared_ptr<runtime::PendingQueueManager> pending_queue{};
  // The run start the wakes use; none until the run routes provide it (a wake then logs and starts nothing).
  StartOrQueueRun start_or_queue_run{};
  LeadResumeFn resume_lead{};
  // The runs the run routes queued or started, the current run of each conversation, the busy set.
  std::shared_ptr<RunBook> run_book;
};

RunSlots& run_slots(WebApiState& state);
const RunSlots& run_slots(const WebApiState& state);

}  // namespace tarvo::web_api
