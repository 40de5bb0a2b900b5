#pragma once
// The one entry of every chat run, whoever starts it: the browser's message, the queue's drain, a
// schedule's firing, an employee's run and an IM channel's turn (web_api/channels/im_turns). The entry
// admits and starts the run (or queues it behind the conversation's current one) and hands back a run
// whose end the caller can await as a typed outcome.
//
//   auto run = co_await enter_run(state, RunRequest::schedule(conversation_id, prompt));
//   if (!run) refuse(run.error());
//   RunOutcome end = co_await await_run_end(std::move(*run));
#include <memory>
#include <optional>
#include <string>

#include "agent_runtime/chat_turn_request.h"
#include "common/async/oneshot.h"
#include "common/async/task.h"
#include "runtime/pending/pending_chat_request.h"
#include "web_api/runs/run_book.h"
#include "web_api/runs/run_message.h"
#include "web_api/http/api_error.h"

namespace tarvo::agent_runtime {
struct AgentRuntime;
}

namespace tarvo::storage {
class AccountHandle;
}

namespace tarvo::web_api {

struct WebApiState;

enum class RunSource { Browser, Queue, Schedule, Employee, Im };

struct RunRequest {
  RunSource source = RunSource::Browser;
  // Browser and schedule: the message as posted (conversation, content, attachments, permission mode),
  // checked and queued like a browser's.
  RunBody body;
  // Queue, employee and IM: the chat request itself (conversation, content, attachments, permission mode,
  // the IM origin in its output binding).
  runtime::pending::PendingChatRequest chat;
  // Employee: the runtime it built for the turn. Who an employee or schedule turn runs as (its agenda tools
  // are bound to that id) travels in `body` or `chat`, the requests the run is built from.
  std::shared_ptr<agent_runtime::AgentRuntime> runtime;
  // The account the run begins for (a firing's, an employee dispatch's, an IM channel's); none: the one
  // signed in as the entry admits it. The run uses only that handle to its end.
  std::shared_ptr<const storage::AccountHandle> account;

  static RunRequest browser(RunBody body);
  static RunRequest queued(runtime::pending::PendingChatRequest chat);
  // A schedule's firing: its prompt as the only content, every option at its default; run as its
  // organizer employee when it has one, in no laxer mode than `mode_cap` when the item records one.
  static RunRequest schedule(std::string conversation_id, std::string prompt,
                             std::optional<std::string> employee_id = std::nullopt,
                             std::optional<runtime::run::PermissionMode> mode_cap = std::nullopt);
  // An employee's turn on the runtime of its conversation.
  static RunRequest employee(std::shared_ptr<agent_runtime::AgentRuntime> runtime, agent_runtime::ChatTurnRequest turn,
                             std::string employee_id);
  static RunRequest im(runtime::pending::PendingChatRequest chat);
};

struct StartedRun {
  std::string conversation_id;
  std::string run_id;
  bool queued = false;  // waits behind the conversation's current run
  async::OneshotReceiver<RunOutcome> end;
};

// An IM message, or a queued one bound to an IM chat.
bool is_im_bound(const RunRequest& request);

// Admits and starts (or queues) the run. The refusal is the run's own: the checks of a posted message,
// the busy conversation, the workspace, the runtime, its account's leaving (kRunCutByAccountLeavingText).
async::Task<ApiResult<StartedRun>> enter_run(std::shared_ptr<WebApiState> state, RunRequest request);

// The run's end; a run dropped without an end (the server stopped) is a failure with the channel's text.
async::Task<RunOutcome> await_run_end(StartedRun run);

}  // namespace tarvo::web_api
