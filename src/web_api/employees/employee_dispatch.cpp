/*
 * Takes an employee from a request to a running turn. The dispatch checks the account and the
 * conflict copy, acquires an execution lease, loads the employee, creates and stamps a
 * conversation, builds the prompt and the agent runtime, registers the run and spawns a detached
 * task that takes over the guard and the lease. The account can leave while a step waits, so that
 * is asked again between steps, and a refusal after the lease gives it back first. The scheduler's
 * adapter at the end feeds the same coroutine with JSON and turns its answer into an outcome.
 */
#include "web_api/employees/employee_dispatch.h"

#include <chrono>
#include <ctime>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "common/async/run_blocking.h"
#include "common/async/spawn.h"
#include "logging/log_account_executor.h"
#include "common/async/task.h"
#include "common/json_record.h"
#include "logging/log_span.h"
#include "logging/log_span_executor.h"
#include "logging/logging.h"
#include "plugin/skill/registry.h"
#include "runtime/employee/dispatch_prompt.h"
#include "runtime/employee/run_mark.h"
#include "runtime/employee/runner.h"
#include "runtime/employee/store.h"
#include "runtime/session/auto_title.h"
#include "storage/current_user_storage.h"
#include "storage/file_store/conversation_meta.h"
#include "storage/file_store/conversation_source.h"
#include "storage/file_store/file_store.h"
#include "web_api/agent_runtimes/agent_runtime_cache.h"
#include "web_api/api_core.h"
#include "web_api/account_owner.h"
#include "web_api/employees/active_employee_runs.h"
#include "web_api/employees/employee_run_task.h"
#include "web_api/employees/lease_hold.h"
#include "web_api/runs/run_attachment_records.h"
#include "web_api/runs/run_attachments.h"
#include "web_api/runs/run_slots.h"
#include "web_api/runs/run_start.h"
#include "web_api/schedules/schedule_execution.h"
#include "web_api/skills/skill_registry_scan.h"

namespace tarvo::web_api {

namespace employee = runtime::employee;
namespace fss = storage::file_store;
namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "app_lib::web_api";

runtime::chat::ChatAttachmentRef to_chat_attachment(const RunAttachmentRef& a) {
  runtime::chat::ChatAttachmentRef out;
  out.id = a.id;
  out.file_name = a.file_name;
  out.file_path = a.file_path;
  out.kind = a.kind;
  out.file_type = a.file_type;
  out.mime_type = a.mime_type;
  out.compression_state = a.compression_state;
  out.file_size = a.file_size;
  return out;
}

// employeeId and updatedAt in conv.json, under the store's writer lock. Blocking.
Status stamp_conversation_employee(fss::FileStore& store, const std::string& conversation_id,
                                   const std::string& employee_id) {
  // The lock spans both the read and the write; otherwise another writer could change conv.json in
  // between and lose its change to this older copy.
  auto guard = store.writer_mutex().lock("conversation store writer lock poisoned");
  if (!guard) return fail(guard.error());
  auto meta = fss::read_conversation_meta(store.root(), conversation_id);
  if (!meta) return fail(meta.error());
  meta->employee_id = employee_id;
  meta->updated_at = format_rfc3339(std::chrono::system_clock::now());
  return fss::write_conversation_meta(store.root() / "conversations" / conversation_id / "conv.json", *meta);
}

}  // namespace

std::string format_fire_time_utc(UtcTime fire_at) {
  // Floored to whole seconds first, because to_time_t may round a finer time: 09:05:59.9 prints as
  // 09:05 and cannot tip over to 09:06.
  const std::time_t t = std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(fire_at));
  std::tm tm{};
  // gmtime_r fills the caller's own tm, so threads formatting at the same time do not share
  // gmtime's static buffer.
  gmtime_r(&t, &tm);
  char buf[32];
  // With a four-digit year the text is 20 characters plus the terminator, which fits the 32 bytes.
  // strftime returns the length without the terminator, and 0 if the text did not fit, which would
  // give an empty string.
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M UTC", &tm);
  return std::string(buf, n);
}

std::string employee_trigger_line(bool cron, UtcTime fire_at) {
  if (!cron) return std::string(employee::kOnDemandTaskLine);
  return "[定时触发] 触发时间：" + format_fire_time_utc(fire_at);
}

UtcTime read_fire_at(const nlohmann::json& args, UtcTime now) {
  if (!args.is_object()) return now;
  auto it = args.find("fireAt");
  if (it == args.end() || !it->is_string()) return now;
  auto parsed = parse_rfc3339(it->get_ref<const std::string&>());
  // An unreadable time counts as the present instead of refusing the request; a cron run then asks
  // for its lease and stamps its last run with that instant.
  return parsed ? *parsed : now;
}

// The arguments are taken by value because the coroutine's frame must own them across its
// suspensions. The order of the steps matters: what can be refused by looking comes before the
// conversation is created, and the registration comes last among the checks that can turn the run
// away as busy. Work on the blocking pool gets its own copies, with the account as a shared
// pointer, so it does not depend on this frame.
async::Task<ApiResult<nlohmann::json>> dispatch_employee_run(nlohmann::json args, std::shared_ptr<WebApiState> state,
                                                           std::shared_ptr<const storage::AccountHandle> account) {
  // 1-2. Who, and how the run was triggered.
  auto id_param = require_string_param(args, "id");
  if (!id_param) co_return tl::unexpected(id_param.error());
  const std::string id = *id_param;
  auto kind_member = args.find("triggerKind");
  // Only the exact string "cron" makes a scheduled run; a missing member, another type or another
  // word means on demand. The choice decides the trigger line, the time sent with the lease and
  // whether a lease that cannot be had is an error or a status object.
  const bool cron = kind_member != args.end() && kind_member->is_string() && *kind_member == "cron";
  const UtcTime now = std::chrono::system_clock::now();
  const UtcTime fire_at = read_fire_at(args, now);

  auto user_storage = core(*state).user_storage;
  if (!user_storage) co_return tl::unexpected(not_signed_in_error());
  // The run is the account's whose scope is active as it is asked for (or the pass's that asks for it); nobody's
  // scope runs nothing. Every step uses that account's handle and never asks again who is signed in.
  if (!account) account = user_storage->account_handle();
  if (!account) co_return tl::unexpected(not_signed_in_error());
  const std::string owner = account->owner();
  auto cut_error = [] { return unprocessable_error(kEmployeeRunCutByAccountLeavingText); };
  if (account->left()) co_return tl::unexpected(cut_error());

  // 3. A conflict copy does not run.
  auto conflict = [account, id] { return check_execution_conflict_copy(*account, "employee", id); };
  // Work that returns a Status or a Result comes back merged with a failure of the blocking call
  // itself, so one check covers both. Work that returns an ApiResult comes back nested and needs
  // two checks, as further down.
  if (Status checked = co_await async::run_blocking(std::move(conflict)); !checked)
    co_return tl::unexpected(unprocessable_error(checked.error().message()));

  // 4-5. The lease.
  auto leases = execution_leases(*state);
  std::optional<UtcTime> scheduled_for;
  // Stays empty for an on-demand run, so its lease is asked for without an occurrence time, even
  // when the request carries a fireAt.
  if (cron) scheduled_for = fire_at;
  auto answer = co_await leases->acquire(std::string("employee"), id, scheduled_for, account);
  // Asked before the lease's own error is looked at: once the account has left, the caller gets
  // that reason and not whatever acquire reported.
  if (!answer && account->left()) co_return tl::unexpected(cut_error());
  if (!answer) co_return tl::unexpected(unprocessable_error(answer.error().message()));
  // From here a held lease goes back on every way out, an abandoned dispatch included.
  LeaseHold lease(leases, answer->kind == LeaseAcquisition::Acquired ? std::move(answer->lease) : std::nullopt);
  // A cron run gets the three outcomes below as a status object, which the scheduler's adapter
  // turns into an outcome. An on-demand request gets an error for two of them: 409 when another
  // device holds the lease, 400 when the clocks are too far apart. An occurrence already completed
  // is answered the same way for both triggers.
  switch (answer->kind) {
    case LeaseAcquisition::AlreadyCompleted:
      TLOG_DEBUG(kTarget, "[cloud-sync] skipped completed employee occurrence: employee_id={}, scheduled_for={}", id,
                 format_rfc3339_z(fire_at));
      co_return nlohmann::json{{"executionLeaseStatus", "alreadyCompleted"}};
    case LeaseAcquisition::Held:
      if (cron) co_return nlohmann::json{{"executionLeaseStatus", "held"}};
      co_return tl::unexpected(ApiError::with_status("当前由另一台设备执行", "execution_lease_held", 409));
    case LeaseAcquisition::ScheduledTimeTooFar:
      if (cron) co_return nlohmann::json{{"executionLeaseStatus", "deferred"}};
      co_return tl::unexpected(ApiError::with_status("设备时间与服务器时间偏差过大，请校准系统时间后重试",
                                                     "scheduled_time_too_far", 400));
    default:
      break;
  }

  // A step refused once the account has left was refused for that reason, whatever it said.
#define TARVO_REFUSE(make_error)                                     \
  do {                                                               \
    ApiError refusal = account->left() ? cut_error() : (make_error); \
    co_await lease.release();                                        \
    co_return tl::unexpected(std::move(refusal));                    \
  } while (false)
  // TARVO_REFUSE has to be a macro because its co_return must end this coroutine, which a helper
  // function could not do. It fixes the error before it waits for the release, so an account that
  // leaves during that wait no longer changes the answer. The do/while makes it one statement,
  // usable after an `if` without braces.
  if (account->left()) TARVO_REFUSE(cut_error());

  // 6-7. The note, and a busy employee refused early (the registration below decides for good).
  const std::optional<std::string> catchup = optional_string_param(args, "catchupInfo");
  auto registry = run_slots(*state).active_employee_runs;
  // Without this early look a busy employee would get a new conversation and a new last-run time
  // before the registration turned the dispatch away.
  if (find_active_employee_run(*registry, owner, id)) TARVO_REFUSE(unprocessable_error(kEmployeeBusyText));

  // 8-9. The employee, unless archived.
  auto load = [account, id]() -> Result<employee::EmployeeRecord> {
    auto store = employee::open_employee_store(*account);
    if (!store) return fail(store.error());
    return employee::load_employee(*store, id);
  };
  auto loaded = co_await async::run_blocking(std::move(load));
  if (!loaded) TARVO_REFUSE(unprocessable_error(loaded.error().message()));
  const employee::EmployeeRecord record = std::move(*loaded);
  if (record.lifecycle == employee::EmployeeLifecycle::Archived) TARVO_REFUSE(unprocessable_error(kEmployeeArchivedText));

  // 10-11. The override and the attachments, each a local file or folder by its absolute path.
  const std::optional<std::string> prompt_override = optional_string_param(args, "promptOverride");
  std::vector<RunAttachmentRef> attachments;
  // A missing or null member means no files. Anything else has to deserialize, or the dispatch is
  // refused while there is still no conversation.
  if (auto a = args.find("attachments"); a != args.end() && !a->is_null()) {
    auto read = deserialize_ChatAttachmentRef(*a);
    if (!read) TARVO_REFUSE(unprocessable_error(read.error().message()));
    attachments = std::move(*read);
  }
  // Copied into the closure and not moved, because the list is needed again for the conversation's
  // records and for the task.
  auto check = [attachments] { return validate_run_attachment_path(attachments); };
  auto checked = co_await async::run_blocking(std::move(check));
  if (!checked) TARVO_REFUSE(unprocessable_error(checked.error().message()));
  // The outer layer tells whether the blocking call delivered an answer; the inner one is the
  // validation's own verdict, whose ApiError goes out with its own status and code.
  if (!*checked) TARVO_REFUSE(checked->error());

  // 12. A new conversation for the run, in its account's store.
  auto file_store = account->file_store();
  // The handle's own store comes first. The resolver is asked only when the handle has none, and
  // with neither the dispatch is refused as not signed in.
  if (!file_store && core(*state).store_resolver) file_store = core(*state).store_resolver->file_store();
  if (!file_store) TARVO_REFUSE(not_signed_in_error());
  // Asked right before the first write, so an account that left during the checks above does not
  // gain a conversation that will never run.
  if (account->left()) TARVO_REFUSE(cut_error());
  auto created = co_await runtime::session::create_conversation(file_store);
  if (!created) TARVO_REFUSE(unprocessable_error(created.error().message()));
  const std::string conversation_id = *created;

  // 13-14. The conversation belongs to the employee; a failure here only warns.
  auto stamp = [file_store, conversation_id, id, name = record.name]() -> std::pair<Status, Status> {
    // Both stamps are tried even when the first fails, and the pair keeps their errors apart so
    // that each gets its own warning.
    Status meta = stamp_conversation_employee(*file_store, conversation_id, id);
    Status source =
        fss::set_conversation_source_locked(*file_store, conversation_id, fss::ConversationSource::employee(id), name);
    return {meta, source};
  };
  auto stamped = co_await async::run_blocking(std::move(stamp));
  // Here the blocking call itself failed, so there is no pair to look into and one warning stands
  // for both stamps.
  if (!stamped) {
    TLOG_WARN(kTarget, "[web-api] stamp employee {} on conversation {} failed: {}", id, conversation_id,
              stamped.error().full_text());
  } else {
    if (!stamped->first)
      TLOG_WARN(kTarget, "[web-api] stamp employee {} on conversation {} failed: {}", id, conversation_id,
                stamped->first.error().full_text());
    if (!stamped->second)
      TLOG_WARN(kTarget, "[web-api] stamp employee source {} on conversation {} failed: {}", id, conversation_id,
                stamped->second.error().full_text());
  }

  // 15-17. The prompt.
  if (account->left()) TARVO_REFUSE(cut_error());
  const fs::path employees_dir = account->user_root() / "employees";
  // The line names the time the run was due, not the time it is dispatched, so a run that starts
  // late still tells the employee which occurrence it is for.
  const std::string trigger_line = employee_trigger_line(cron, fire_at);
  auto build = [state, account, record, trigger_line, catchup, prompt_override, employees_dir] {
    // The raw account pointer stays valid for the whole call because the closure holds the shared
    // handle it comes from.
    return build_employee_prompt_with_skills(*state, record, trigger_line, catchup, prompt_override, employees_dir,
                                             account.get());
  };
  auto built = co_await async::run_blocking(std::move(build));
  if (!built) TARVO_REFUSE(unprocessable_error(built.error().message()));
  if (!*built) TARVO_REFUSE(built->error());
  const std::string prompt = std::move(**built);

  // 18. lastRunAt.
  if (account->left()) TARVO_REFUSE(cut_error());
  // The last run is stamped with the fire time. A cron run due at 09:00 and dispatched at 09:07 is
  // stamped with 09:00, while an on-demand request without a fireAt gets the instant read at the
  // start.
  auto stamp_run = [account, id, fire_at]() -> Status {
    auto store = employee::open_employee_store(*account);
    if (!store) return fail(store.error());
    auto written = employee::stamp_employee_last_run(*store, id, fire_at);
    if (!written) return fail(written.error());
    return {};
  };
  auto ran = co_await async::run_blocking(std::move(stamp_run));
  if (!ran) TARVO_REFUSE(unprocessable_error(ran.error().message()));

  // 19. The runtime of the conversation in its workspace.
  if (account->left()) TARVO_REFUSE(cut_error());
  auto resolve = [state, conversation_id, account] {
    return resolve_conversation_workspace(*state, conversation_id, account.get());
  };
  auto workspace = co_await async::run_blocking(std::move(resolve));
  if (!workspace) TARVO_REFUSE(unprocessable_error(workspace.error().message()));
  if (!*workspace) TARVO_REFUSE(workspace->error());
  // Built from her own folder, settings and keys; a refusal once she left was refused for that reason.
  auto agent = co_await agent_runtime_services(state, conversation_id, **workspace, false, account);
  if (account->left()) TARVO_REFUSE(cut_error());
  if (!agent) TARVO_REFUSE(agent.error());

  // 20. The registration: only when the employee has no run yet, so two dispatches at once start one.
  auto guard = register_active_employee_run(
      registry, ActiveEmployeeRun{id, conversation_id, std::chrono::system_clock::now(),
                                  cron ? EmployeeTriggerKind::Cron : EmployeeTriggerKind::OnDemand, owner});
  // From here the guard owns the employee's entry. A refusal below destroys the guard on the way
  // out, which removes the entry and leaves the employee free for the next dispatch.
  if (!guard) TARVO_REFUSE(unprocessable_error(kEmployeeBusyText));
  // The files the run carries, recorded for its conversation like a posted message's.
  if (!attachments.empty()) {
    // Recorded only after the registration, so a dispatch that loses the race for the employee
    // leaves no attachment records behind.
    auto record = [file_store, home = state_data_home(*state), conversation_id, attachments] {
      return record_run_attachments(*file_store, home, conversation_id, attachments);
    };
    auto recorded = co_await async::run_blocking(std::move(record));
    if (!recorded) TARVO_REFUSE(unprocessable_error(recorded.error().message()));
    if (!*recorded) TARVO_REFUSE(recorded->error());
  }
#undef TARVO_REFUSE
  // On disk until the run has reported: the next start closes a run that this process's end cuts off.
  auto mark = [employees_dir, id,
               m = employee::EmployeeRunMark{conversation_id, record.name, std::chrono::system_clock::now()}] {
    return employee::write_employee_run_mark(employees_dir, id, m);
  };
  // A mark that cannot be written does not stop the run; only the closing of a cut-off run at the
  // next start depends on it.
  if (Status marked = co_await async::run_blocking(std::move(mark)); !marked)
    TLOG_WARN(kTarget, "[web-api] employee run mark write failed employee_id={} error={}", id,
              marked.error().message());

  // 21-23. The run task, detached, inside its span. The conversation joins the busy set when the run entry
  // admits the turn, and leaves it when the turn ends.
  auto span = logging::Span::make("cloud_storage.employee_execution", logging::Level::info, kTarget);
  {
    // The span is entered for this one line and left at the closing brace. The task's own lines
    // get it from the wrapped executor below.
    auto entered = span.enter();
    TLOG_INFO(kTarget, "[web-api] employee run dispatched employee_id={} conversation_id={}", id, conversation_id);
  }
  // The members are given by position, so a change in their order or number has to be matched
  // here. The guard and the lease move in, which makes the task responsible for ending both;
  // TARVO_REFUSE would touch a moved-from lease after this point and is already undefined.
  EmployeeRunTask task{std::move(*guard),
                       prompt,
                       {},
                       id,
                       record.name,
                       conversation_id,
                       employees_dir,
                       std::move(lease),
                       *agent,
                       file_store,
                       core(*state).host_events,
                       state,
                       registry->clock};
  // The list was passed empty above and is filled here in the request's order, converted to the
  // type the chat side takes.
  for (const auto& a : attachments) task.attachments.push_back(to_chat_attachment(a));
  task.account = account;
  // Its lines are its account's on every resume, also after another account signs in.
  auto executor = logging::with_log_account(owner, logging::with_span(span, co_await boost::asio::this_coro::executor));
  // The task holds a guard that cannot be copied, so the closure can only be moved. It is mutable
  // because running it moves the task out, which also means that it can run only once.
  auto body = [task = std::move(task)]() mutable -> async::Task<void> { co_await run_employee_task(std::move(task)); };
  // Nothing here waits for the task: the caller gets the conversation id while the run may not
  // even have begun, and later failures cannot reach this answer.
  async::spawn(executor, std::move(body));

  // 24.
  co_return nlohmann::json(conversation_id);
}

namespace {

// Lets the scheduler use the same dispatch as a request: typed arguments are packed into the JSON
// that dispatch_employee_run reads, and its JSON answer is unpacked into an outcome. The state is
// locked for each dispatch, so holding a dispatcher does not keep the state alive after its owners
// let it go.
class WebEmployeeDispatcher final : public employee::EmployeeDispatcher {
 public:
  explicit WebEmployeeDispatcher(std::weak_ptr<WebApiState> state) : state_(std::move(state)) {}

  async::Task<Result<employee::EmployeeDispatchOutcome>> dispatch_employee(
      employee::EmployeeRecord record, employee::UtcTime fire_at, std::optional<std::string> prompt_override,
      std::optional<std::string> catchup_info, employee::EmployeeTriggerKind trigger,
      std::vector<nlohmann::json> attachments, std::shared_ptr<const storage::AccountHandle> account) override {
    auto state = state_.lock();
    if (!state) co_return fail("服务已停止");
    // The trigger name has to read "cron" for the run to count as scheduled, and the fire time
    // travels as text that read_fire_at parses again. Absent texts are sent as null.
    nlohmann::json args{{"id", record.id},
                        {"promptOverride", prompt_override ? nlohmann::json(*prompt_override) : nlohmann::json()},
                        {"catchupInfo", catchup_info ? nlohmann::json(*catchup_info) : nlohmann::json()},
                        {"triggerKind", std::string(employee::trigger_kind_name(trigger))},
                        {"fireAt", format_rfc3339(fire_at)},
                        {"attachments", nlohmann::json(std::move(attachments))}};
    // The dispatch's lines name the pass's account, on whatever thread it resumes.
    auto executor = co_await boost::asio::this_coro::executor;
    if (account) executor = logging::with_log_account(account->owner(), executor);
    // Awaiting the dispatch directly would keep it on the caller's executor; co_spawn starts it on
    // the wrapped one. The completion token names async::Executor so that the awaitable fits this
    // coroutine's type.
    auto answer = co_await boost::asio::co_spawn(executor, dispatch_employee_run(std::move(args), std::move(state), account),
                                                 boost::asio::use_awaitable_t<async::Executor>{});
    // Only the message of a refusal crosses over; its status and code have no place in the
    // scheduler's result.
    if (!answer) co_return fail(answer.error().message);
    // A string is the conversation id of a started run, an object carries a lease status:
    // {"executionLeaseStatus": "held"} becomes held(). Any other shape or status ends in the
    // failure below, so a status added to the dispatch needs a branch here too.
    if (answer->is_string()) co_return employee::EmployeeDispatchOutcome::started(answer->get<std::string>());
    if (answer->is_object()) {
      auto status = answer->find("executionLeaseStatus");
      if (status != answer->end() && status->is_string()) {
        if (*status == "alreadyCompleted") co_return employee::EmployeeDispatchOutcome::already_completed();
        if (*status == "held") co_return employee::EmployeeDispatchOutcome::held();
        if (*status == "deferred") co_return employee::EmployeeDispatchOutcome::deferred();
      }
    }
    co_return fail("员工调度返回无效会话 ID");
  }

 private:
  std::weak_ptr<WebApiState> state_;
};

}  // namespace

std::shared_ptr<employee::EmployeeDispatcher> make_employee_dispatcher(std::weak_ptr<WebApiState> state) {
  return std::make_shared<WebEmployeeDispatcher>(std::move(state));
}

}  // namespace tarvo::web_api
