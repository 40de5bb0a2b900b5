/*
 * Drives one employee run from its chat turn to its clean-up. The turn runs in a spawned task that
 * shares a TurnEnd with the run task, which waits for either the turn's end or the lease's stop
 * signal. The outcome is reduced to an optional error text, and whether that text is present
 * decides between an error and a success report in the inbox. After the report come the run mark,
 * the completion notice, the registry entry and the lease, in that order. File work is handed to
 * run_blocking so the coroutine's executor is not held up.
 */
#include "web_api/employees/employee_run_task.h"

#include <chrono>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "agent_runtime/agent_runtime.h"
#include "agent_runtime/chat_turn_request.h"
#include "agent_runtime/headless_turn.h"
#include "common/async/clock.h"
#include "common/async/notify.h"
#include "common/async/run_blocking.h"
#include "common/async/runtime.h"
#include "common/async/select.h"
#include "common/async/spawn.h"
#include "common/async/task.h"
#include "common/unicode.h"
#include "logging/logging.h"
#include "runtime/employee/inbox_store.h"
#include "runtime/employee/run_mark.h"
#include "storage/file_store/conversations.h"
#include "storage/file_store/file_store.h"
#include "storage/file_store/messages.h"
#include "web_api/api_core.h"
#include "web_api/runs/run_entry.h"
#include "web_api/runs/session_table.h"

namespace tarvo::web_api {

namespace employee = runtime::employee;
namespace fss = storage::file_store;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kTarget = "app_lib::web_api";
constexpr auto kLeaseStopGrace = 15s;
constexpr std::size_t kSummaryScalars = 200;
constexpr std::size_t kFailureScalars = 280;

// The turn's end, shared between the task that runs it and the run task that waits for it.
struct TurnEnd {
  // Empty until the turn has ended. Because it is stored before done is notified, it is what the
  // run task tests to learn whether the turn is over, whichever wait returned first.
  std::optional<RunOutcome> result;
  async::Notify done;
};

// A turn that ended with an error reported inside its answer counts as failed, with the answer's own text.
std::optional<std::string> turn_error_text(const RunOutcome& outcome) {
  // None means that the turn ended well. A failure of the run itself comes first, as it leaves no
  // answer to look into.
  if (const std::string* failure = outcome.failure_text()) return *failure;
  const agent_runtime::HeadlessTurnResult* result = outcome.answer();
  if (!result || !result->is_error) return std::nullopt;
  // Blank texts are passed over: an error of "  " with a result of "no quota" gives "no quota". If
  // both are blank, the subtype or an empty string is returned, and even the empty string counts
  // as a failure because the optional holds a value.
  if (result->error && !unicode::trim(*result->error).empty()) return *result->error;
  if (!unicode::trim(result->result).empty()) return result->result;
  return result->subtype.value_or(std::string());
}

// The employee's turn, entered and awaited like every other run of the conversation.
async::Task<RunOutcome> employee_turn(std::weak_ptr<WebApiState> weak, std::shared_ptr<agent_runtime::AgentRuntime> runtime,
                                      agent_runtime::ChatTurnRequest turn, std::string employee_id,
                                      std::shared_ptr<const storage::AccountHandle> account) {
  // The state is locked only when the turn starts and then moved into enter_run, so this frame
  // holds no reference of its own while it waits for the end.
  auto state = weak.lock();
  if (!state) co_return RunOutcome{run_outcome::Failure{kServiceStoppedText}};
  RunRequest entry = RunRequest::employee(std::move(runtime), std::move(turn), std::move(employee_id));
  entry.account = std::move(account);
  auto run = co_await enter_run(std::move(state), std::move(entry));
  // A refused entry becomes a Failure outcome, so the waiting task handles it like a turn that
  // failed.
  if (!run) co_return RunOutcome{run_outcome::Failure{run.error().message}};
  co_return co_await await_run_end(std::move(*run));
}

using fss::stored_message_text;

struct SuccessReport {
  std::optional<std::string> title;
  std::optional<std::string> summary;
};

// The conversation's usable title and the start of its last non-blank assistant text. Blocking.
SuccessReport read_success_report(const fs::path& root, const std::string& conversation_id) {
  SuccessReport out;
  // A title that starts with "新对话" counts as no title, so "新对话 3" leaves it unset and the caller's
  // fallback is used. Trimming serves the test only; the stored title is passed on as it is.
  if (auto meta = fss::load_conversation_meta(root, conversation_id)) {
    const std::string_view trimmed = unicode::trim(meta->title);
    if (!trimmed.empty() && trimmed.rfind("新对话", 0) != 0) out.title = meta->title;
  }
  if (auto messages = fss::load_conversation_messages(root, conversation_id)) {
    // Walks from the newest message back, so a blank assistant message at the end does not hide
    // the text before it. When metadata or messages cannot be loaded, only the field that depends
    // on them stays unset.
    for (auto it = messages->rbegin(); it != messages->rend(); ++it) {
      if (it->role != "assistant") continue;
      const std::string text = stored_message_text(*it);
      if (unicode::trim(text).empty()) continue;
      out.summary = unicode::first_scalars(text, kSummaryScalars);
      break;
    }
  }
  return out;
}

// A failed write is logged and not returned, so the run still goes on to its clean-up. The closure
// holds copies of its values for the blocking call.
async::Task<void> append_report(fs::path employees_dir, std::string employee_id, employee::InboxEntryKind kind,
                                std::string title, std::optional<std::string> summary, std::string conversation_id) {
  auto append = [employees_dir, employee_id, kind, title, summary, conversation_id]() -> Status {
    auto entry = employee::append_inbox_entry(employee::InboxStore(employees_dir), employee_id, kind, title, summary,
                                              std::nullopt, conversation_id, std::nullopt);
    if (!entry) return fail(entry.error());
    return {};
  };
  Status written = co_await async::run_blocking(std::move(append));
  if (!written) {
    if (kind == employee::InboxEntryKind::Error)
      TLOG_WARN(kTarget, "[web-api] employee error report write failed: {}", written.error().message());
    else
      TLOG_WARN(kTarget, "[web-api] employee report write failed: {}", written.error().message());
  }
}

}  // namespace

std::optional<std::string> failure_summary(const std::string& error_text) {
  // An empty text gives no summary rather than an empty one; a text of 300 scalars is cut to its
  // first 280.
  if (error_text.empty()) return std::nullopt;
  return unicode::first_scalars(error_text, kFailureScalars);
}

async::Task<void> run_employee_task(EmployeeRunTask task) {
  async::Clock& clock = task.clock ? *task.clock : async::system_clock();
  auto executor = co_await boost::asio::this_coro::executor;

  // 1. The turn, in a task of its own so that a lost lease can stop waiting for it.
  auto end = std::make_shared<TurnEnd>();
  agent_runtime::ChatTurnRequest request;
  request.message = task.prompt;
  request.attachments = task.attachments;
  request.agent_name = task.employee_name;
  // Captures copies and the shared TurnEnd, never the run task's locals, because the run task can
  // finish while this turn is still pending.
  auto run_turn = [end, state = task.state, runtime = task.runtime, request, employee_id = task.employee_id,
                   account = task.account]() mutable -> async::Task<void> {
    end->result = co_await employee_turn(state, runtime, std::move(request), employee_id, account);
    end->done.notify_one();
  };
  async::TaskHandle turn = async::spawn(executor, std::move(run_turn));

  // 2-4. The turn's end, or the lease's stop signal first.
  std::optional<std::string> error;
  bool lease_stopped = false;
  if (task.lease.held()) {
    auto which =
        co_await async::select_biased(end->done.notified(), task.lease.leases()->wait_stop(*task.lease.lease()));
    // Index 1 is the lease's stop signal. It counts only while no result is stored, so a turn that
    // ended at about the same moment keeps its own outcome.
    lease_stopped = which.index() == 1 && !end->result;
  } else {
    // Without a lease nothing cuts this wait short; it lasts as long as the turn does.
    co_await end->done.notified();
  }
  if (lease_stopped) {
    TLOG_WARN(kTarget, "[web-api] employee execution lease lost employee_id={} conversation_id={}", task.employee_id,
              task.conversation_id);
    // The stop needs the web state; when that is gone the stop is skipped, but the grace period
    // below still applies.
    if (auto state = task.state.lock()) co_await stop_conversation(state, task.conversation_id);
    // The turn may have ended while the stop was awaited, so the result is tested again before
    // waiting up to 15 seconds more.
    if (!end->result) (void)co_await async::select_biased(end->done.notified(), clock.sleep_for(kLeaseStopGrace));
    // After a lost lease an error is set in both branches: a turn that ended well within the grace
    // period is still reported with the stopped text, as turn_error_text gives none for it.
    if (!end->result)
      error = kLeaseLostTimeoutText;
    else
      error = turn_error_text(*end->result).value_or(kLeaseLostStoppedText);
  } else {
    // A result is present on this path: done is notified only after it is stored, and a stop
    // signal without a result would have set lease_stopped.
    error = turn_error_text(*end->result);
  }

  // 5-6. The report.
  if (error) {
    // The inbox entry gets the shortened text, while the page's error event carries the full one.
    // The done and idle events follow the error event for the same conversation.
    const std::string text = *error;
    co_await append_report(task.employees_dir, task.employee_id, employee::InboxEntryKind::Error,
                           task.employee_name + " 任务失败", failure_summary(text), task.conversation_id);
    if (task.host_events) {
      task.host_events->emit("streaming:error", nlohmann::json{{"conversationId", task.conversation_id},
                                                               {"error", text},
                                                               {"retryable", false},
                                                               {"handling", "terminal_error"}});
      task.host_events->emit("streaming:done", nlohmann::json{{"conversationId", task.conversation_id}});
      task.host_events->emit("agent:idle",
                             nlohmann::json{{"conversationId", task.conversation_id}, {"scope", "primary"}});
    }
  } else {
    // Stays empty when there is no file store or the read fails; the entry is then written with
    // the fallback title and no summary.
    SuccessReport report;
    if (task.file_store) {
      auto read = [root = task.file_store->root(), id = task.conversation_id] { return read_success_report(root, id); };
      auto got = co_await async::run_blocking(std::move(read));
      if (got) report = std::move(*got);
    }
    co_await append_report(task.employees_dir, task.employee_id, employee::InboxEntryKind::Report,
                           report.title.value_or(task.employee_name + " 已完成任务"), report.summary,
                           task.conversation_id);
  }

  // Reported: the run's mark goes, so no later start reports it again.
  auto unmark = [dir = task.employees_dir, id = task.employee_id] { return employee::remove_employee_run_mark(dir, id); };
  if (Status removed = co_await async::run_blocking(std::move(unmark)); !removed)
    TLOG_WARN(kTarget, "[web-api] employee run mark removal failed: {}", removed.error().message());

  // 7. The cloud learns the execution is done, whatever its outcome.
  if (task.lease.held()) {
    // Sent while the lease is still held, since the call needs it; a failure is only logged and
    // the release below still happens.
    if (Status reported = co_await task.lease.leases()->complete(*task.lease.lease()); !reported)
      TLOG_WARN(kTarget, "[cloud-sync] employee execution completion report failed: {}", reported.error().full_text());
  }

  // 8. Clean-up: a turn still pending is abandoned (its run task frees the conversation when it ends), the
  // registry entry goes, then the lease.
  if (!end->result) turn.abort();
  task.guard.release();
  co_await task.lease.release();
  // Here ok tells whether an error is set, not whether it has text, so a failure with an empty
  // text logs ok=false.
  TLOG_INFO(kTarget, "[web-api] employee run finished employee_id={} conversation_id={} ok={}", task.employee_id,
            task.conversation_id, !error);
}

}  // namespace tarvo::web_api
