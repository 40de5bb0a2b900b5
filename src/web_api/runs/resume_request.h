#pragma once
// The resume a task-notification wake or a teammate's message starts, and the functions that start it.
#include <functional>
#include <memory>
#include <string>

#include "common/async/task_fwd.h"
#include "web_api/http/api_error.h"

namespace tarvo::web_api {

struct WebApiState;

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

}  // namespace tarvo::web_api
