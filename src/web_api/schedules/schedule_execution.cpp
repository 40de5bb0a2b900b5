#include "web_api/schedules/schedule_execution.h"

#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "common/async/run_blocking.h"
#include "common/async/notify.h"
#include "common/async/runtime.h"
#include "common/async/spawn.h"
#include "common/async/select.h"
#include "common/async/clock.h"
#include "common/async/timeout.h"
#include "web_api/agent_runtimes/active_runs.h"
#include "web_api/agent_runtimes/agent_slots.h"
#include "web_api/runs/session_table.h"
#include "common/async/task.h"
#include "common/sha256.h"
#include "common/time_text.h"
#include "common/unicode.h"
#include "common/uuid.h"
#include "logging/log_span.h"
#include "logging/log_span_executor.h"
#include "logging/log_account_executor.h"
#include "logging/logging.h"
#include "runtime/agenda/agenda_store.h"
#include "runtime/agenda/occurrence.h"
#include "runtime/session/auto_title.h"
#include "server/cloud_sync/cloud_sync_paths.h"
#include "storage/current_user_storage.h"
#include "storage/file_store/conversation_meta_reader.h"
#include "storage/file_store/file_store.h"
#include "storage/path_confinement.h"
#include "web_api/api_core.h"
#include "web_api/host_services.h"
#include "agent_runtime/headless_turn.h"
#include "web_api/runs/run_entry.h"
#include "web_api/schedules/dingtalk_delivery.h"
#include "web_api/skills/skill_registry_scan.h"
#include "web_api/schedules/cloud_execution_leases.h"
#include "runtime/employee/dispatch_prompt.h"
#include "runtime/employee/store.h"

namespace tarvo::web_api {

namespace agenda = runtime::agenda;
namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "app_lib::web_api";

ApiError firing_cut_error() { return unprocessable_error(std::string(kFiringCutByAccountLeavingText)); }

std::string trim_text(std::string_view s) {
  const auto* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

bool is_blank(std::string_view s) { return trim_text(s).empty(); }

// Everything the watcher needs once the execution has returned; it holds no reference to the state, so
// a watcher left running never keeps a stopped server's state alive.
struct ScheduleRunWatch {
  agenda::Occurrence occurrence;
  agenda::UtcTime planned{};
  // The account the firing began for: a run its leaving cut short is recorded as that, not spent.
  std::shared_ptr<const storage::AccountHandle> account;
  std::string conversation_id;
  std::string item_id;
  fs::path user_root;
  bool scheduled = false;
  std::optional<ExecutionLease> lease;
  std::shared_ptr<ExecutionLeases> leases;
  std::shared_ptr<ActiveRuns> active_runs;
  std::weak_ptr<WebApiState> state;  // only to stop the conversation's session when the lease is lost
};

// A firing its account's leaving cut off is not spent: the item is put back as due at its planned instant
// (its count with it), so it fires once when that account is signed in again. Only an item still active
// and not moved on since by an edit is put back. Blocking.
void give_back_firing(const agenda::AgendaStore& store, const std::string& item_id, agenda::UtcTime planned,
                      agenda::UtcTime fired_at) {
  auto lock = store.lock();
  auto item = agenda::read_agenda_item_locked(store, lock, item_id);
  if (!item || item->status != agenda::AgendaStatus::Active) return;
  if (item->next_fire_at && item->next_fire_at->value <= fired_at) return;  // due again already
  item->next_fire_at = agenda::AgendaTime(planned);
  if (item->occurrence_count > 0) --item->occurrence_count;
  item->updated_at = store.now();
  if (Status written = agenda::write_agenda_item_locked(store, lock, *item); !written)
    TLOG_WARN(kTarget, "[web-api] agenda item give-back write failed item={} error={}", item_id,
              written.error().message());
}

async::Task<void> release_lease(std::shared_ptr<ExecutionLeases> leases, std::optional<ExecutionLease>& lease) {
  if (!lease) co_return;
  auto held = std::move(*lease);
  lease.reset();
  co_await leases->release(std::move(held));
}

// A refused firing that its item has recorded already was had, run or not: the cloud hears it completed,
// so no other device fires that instant again. Then the lease goes back.
async::Task<void> settle_refused_lease(std::shared_ptr<ExecutionLeases> leases,
                                       std::optional<ExecutionLease> lease, bool recorded) {
  if (!lease) co_return;
  if (recorded) {
    if (Status reported = co_await leases->complete(*lease); !reported)
      TLOG_WARN(kTarget, "[cloud-sync] schedule execution completion report failed: {}",
                reported.error().full_text());
  }
  co_await leases->release(std::move(*lease));
}

// Done once the conversation has no active run; looks under the table's lock every 25 ms.
async::Task<void> wait_conversation_run_stopped(std::shared_ptr<ActiveRuns> runs, std::string conversation_id) {
  for (;;) {
    {
      auto guard = co_await runs->lock.read();
      if (!runs->runs.count(conversation_id)) co_return;
    }
    co_await async::sleep_for(std::chrono::milliseconds(25));
  }
}

// The lease went away while the turn ran: stop the turn, wait for its run to end, and record the firing
// as failed. The cloud is not told it completed.
async::Task<void> stop_on_lease_loss(ScheduleRunWatch& watch) {
  if (auto state = watch.state.lock()) co_await stop_conversation(state, watch.conversation_id);
  auto stopped = co_await async::with_timeout(wait_conversation_run_stopped(watch.active_runs, watch.conversation_id),
                                              std::chrono::seconds(15));
  if (!stopped) {
    TLOG_WARN(kTarget, "[web-api] agenda execution did not stop within lease-loss grace period conv={}",
              watch.conversation_id);
    co_await wait_conversation_run_stopped(watch.active_runs, watch.conversation_id);
  }
  auto write = [line = watch.occurrence, user_root = watch.user_root, item_id = watch.item_id,
                scheduled = watch.scheduled]() mutable -> Status {
    auto store = agenda::agenda_store_at(user_root);
    line.finished_at = agenda::AgendaTime(store.now());
    line.status = agenda::OccurrenceStatus::Failed;
    line.error_summary = "执行租约续期失败，任务已安全停止";
    if (!agenda::append_agenda_occurrence(store, line)) return {};
    if (scheduled) (void)agenda::mark_agenda_item_completed(store, item_id);
    return {};
  };
  (void)co_await async::run_blocking(std::move(write));
  co_await release_lease(watch.leases, watch.lease);
}

// The final line, the one-shot completion and the cloud's completion report.
async::Task<void> close_firing(ScheduleRunWatch& watch, std::optional<std::string> error) {
  agenda::Occurrence line = watch.occurrence;
  auto user_root = watch.user_root;
  auto item_id = watch.item_id;
  const bool scheduled = watch.scheduled;
  // A run that failed once its account had left failed for that reason, whatever its last step said.
  const bool cut = error && watch.account && watch.account->left();
  if (cut) error = std::string(kFiringCutByAccountLeavingText);
  auto write = [line, user_root, item_id, scheduled, error, cut, planned = watch.planned]() mutable -> Status {
    auto store = agenda::agenda_store_at(user_root);
    line.finished_at = agenda::AgendaTime(store.now());
    if (error) {
      line.status = agenda::OccurrenceStatus::Failed;
      line.error_summary = *error;
    } else {
      line.status = agenda::OccurrenceStatus::Succeeded;
    }
    if (Status appended = agenda::append_agenda_occurrence(store, line); !appended) {
      // An item deleted while it ran keeps no history: nothing is written back, by design.
      TLOG_WARN(kTarget, "[web-api] agenda occurrence completion write failed: {}", appended.error().message());
      return {};
    }
    if (scheduled && cut) {
      give_back_firing(store, item_id, planned, line.fired_at.value);
    } else if (scheduled) {
      if (auto done = agenda::mark_agenda_item_completed(store, item_id); !done)
        TLOG_WARN(kTarget, "[web-api] agenda item completion write failed item={} error={}", item_id,
                  done.error().message());
    }
    return {};
  };
  (void)co_await async::run_blocking(std::move(write));
  if (watch.lease) {
    if (Status reported = co_await watch.leases->complete(*watch.lease); !reported)
      TLOG_WARN(kTarget, "[cloud-sync] schedule execution completion report failed: {}", reported.error().full_text());
  }
  co_await release_lease(watch.leases, watch.lease);
}

// How a run's end closes its firing: with its failure text (none: it succeeded); nothing when the turn
// announced no end, so only a lost lease closes the firing then.
struct FiringClose {
  std::optional<std::string> error;
};
std::optional<FiringClose> firing_close(const RunOutcome& outcome) {
  if (const std::string* failure = outcome.failure_text()) return FiringClose{*failure};
  const agent_runtime::HeadlessTurnResult* answer = outcome.answer();
  if (!answer) return std::nullopt;
  if (answer->stream_error) return FiringClose{*answer->stream_error};
  if (answer->completion) return FiringClose{turn_failure_text(*answer->completion)};
  return std::nullopt;
}

async::Task<void> watch_schedule_run(std::shared_ptr<ScheduleRunWatch> watch, std::shared_ptr<StartedRun> run) {
  try {
    std::optional<Result<RunOutcome>> ended;
    if (watch->lease) {
      // Neither the run's end nor the lease's end is preferred.
      auto first = co_await async::select_random(run->end.receive(), watch->leases->wait_stop(*watch->lease));
      if (first.index() == 1)
        co_await stop_on_lease_loss(*watch);
      else
        ended = std::move(std::get<0>(first));
    } else {
      ended = co_await run->end.receive();
    }
    // A run dropped without an end (the server is stopping) writes nothing.
    if (ended && *ended) {
      if (auto close = firing_close(**ended))
        co_await close_firing(*watch, close->error);
      else if (watch->lease) {
        co_await watch->leases->wait_stop(*watch->lease);
        co_await stop_on_lease_loss(*watch);
      }
    }
  } catch (...) {
    // The runtime is stopping: nothing is written.
  }
  if (watch->lease) {
    // The lease outlives an aborted watcher only long enough to be handed back.
    auto leases = watch->leases;
    auto lease = std::move(*watch->lease);
    watch->lease.reset();
    auto hand_back = [leases, lease]() mutable -> async::Task<void> { co_await leases->release(std::move(lease)); };
    async::spawn(async::Runtime::current().executor(), std::move(hand_back));
  }
}

agenda::TriggerSource trigger_source(agenda::ScheduleTrigger trigger) {
  return trigger == agenda::ScheduleTrigger::Scheduled ? agenda::TriggerSource::Scheduled
                                                       : agenda::TriggerSource::ManualRunNow;
}

}  // namespace

async::Task<Result<LeaseAnswer>> ExecutionLeases::acquire(std::string, std::string,
                                                          std::optional<agenda::UtcTime>,
                                                          std::shared_ptr<const storage::AccountHandle>) {
  co_return LeaseAnswer{};
}
async::Task<void> ExecutionLeases::release(ExecutionLease) { co_return; }
async::Task<void> ExecutionLeases::wait_stop(ExecutionLease) {
  // A lease of the default never ends by itself.
  async::Notify never;
  co_await never.notified();
}
async::Task<Status> ExecutionLeases::complete(ExecutionLease) { co_return Status{}; }

std::shared_ptr<ExecutionLeases> execution_leases(const WebApiState& state) {
  auto set = host_services(state).execution_leases;
  if (set) return set;
  return std::make_shared<CloudExecutionLeases>(core(state).boot.auth, core(state).user_storage);
}

Status check_execution_conflict_copy(const storage::UserPathsProvider& storage, std::string_view kind,
                                     std::string_view record_id) {
  if (Status id = server::cloud_sync::validate_cloud_record_id(record_id); !id) return id;
  auto paths = storage.require_paths();
  if (!paths) return fail(paths.error());
  const fs::path marker =
      paths->user_root / "cloud-storage" / "execution-conflicts" / std::string(kind) / (sha256_hex(record_id) + ".disabled");
  std::error_code ec;
  if (fs::exists(marker, ec)) return fail("冲突副本已暂停，解决冲突后才能执行");
  return {};
}

std::optional<std::string> turn_failure_text(const runtime::events::TurnOutcome& outcome) {
  namespace to = runtime::events::turn_outcome;
  return std::visit(
      [](const auto& o) -> std::optional<std::string> {
        using O = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<O, to::Success>)
          return std::nullopt;
        else if constexpr (std::is_same_v<O, to::Cancelled>)
          return std::string("任务已取消");
        else if constexpr (std::is_same_v<O, to::ExecutionError>)
          return is_blank(o.message) ? std::string("任务执行失败") : o.message;
        else if constexpr (std::is_same_v<O, to::BudgetExceeded>)
          return is_blank(o.reason) ? std::string("任务超出执行预算") : o.reason;
        else
          return "任务达到最大迭代次数（" + std::to_string(o.iterations) + " 次）";
      },
      outcome);
}

std::optional<std::string> turn_failure_text(const nlohmann::json& payload) {
  if (!payload.is_object()) return std::nullopt;
  auto outcome = payload.find("outcome");
  if (outcome == payload.end() || !outcome->is_string()) return std::nullopt;
  const auto& o = outcome->get_ref<const std::string&>();
  auto text_member = [&](const char* name) {
    auto it = payload.find(name);
    return it != payload.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  namespace to = runtime::events::turn_outcome;
  if (o == "Success") return turn_failure_text(runtime::events::TurnOutcome(to::Success{}));
  if (o == "Cancelled") return turn_failure_text(runtime::events::TurnOutcome(to::Cancelled{}));
  if (o == "ExecutionError") return turn_failure_text(runtime::events::TurnOutcome(to::ExecutionError{text_member("message")}));
  if (o == "BudgetExceeded")
    return turn_failure_text(runtime::events::TurnOutcome(to::BudgetExceeded{text_member("reason"), 0}));
  if (o == "MaxIterationsReached") {
    auto it = payload.find("iterations");
    if (it != payload.end() && (it->is_number_unsigned() || (it->is_number_integer() && it->get<long long>() >= 0)))
      return turn_failure_text(runtime::events::TurnOutcome(to::MaxIterationsReached{it->get<std::uint64_t>()}));
    return std::string("任务达到最大迭代次数");
  }
  return "任务异常结束：" + o;
}

std::string plain_schedule_prompt(const agenda::AgendaItem& item, agenda::ScheduleTrigger trigger) {
  return schedule_heading(item, trigger) + "。\n\n" + item.prompt;
}

std::string schedule_heading(const agenda::AgendaItem& item, agenda::ScheduleTrigger trigger) {
  const char* label = trigger == agenda::ScheduleTrigger::Scheduled ? "定时触发" : "手动触发";
  return "定时任务「" + item.title + "」" + label;
}

ApiResult<std::string> build_employee_prompt_with_skills(const WebApiState& state,
                                                         const runtime::employee::EmployeeRecord& employee,
                                                         const std::string& heading,
                                                         const std::optional<std::string>& catchup_note,
                                                         const std::optional<std::string>& prompt_override,
                                                         const fs::path& employees_dir,
                                                         const storage::UserPathsProvider* account) {
  auto registry = account ? list_skills_for_api(state, *account) : list_skills_for_api(state);
  if (!registry) return tl::unexpected(registry.error());
  std::lock_guard lock((*registry)->mutex);
  return runtime::employee::build_employee_dispatch_prompt(employee, heading, catchup_note, prompt_override,
                                                           employees_dir, (*registry)->index);
}

std::optional<runtime::employee::EmployeeRecord> load_employee_if_present(
    const std::optional<runtime::employee::EmployeeStore>& store, const std::string& id) {
  if (!store) return std::nullopt;
  auto record = runtime::employee::load_employee(*store, id);
  if (!record) return std::nullopt;
  return *record;
}

ApiResult<std::string> schedule_prompt(const WebApiState& state, const agenda::AgendaItem& item,
                                       agenda::ScheduleTrigger trigger, const fs::path& employees_dir,
                                       const storage::UserPathsProvider* account) {
  std::optional<runtime::employee::EmployeeStore> store;
  if (!account) account = core(state).user_storage.get();
  if (account) {
    if (auto opened = runtime::employee::open_employee_store(*account)) store = std::move(*opened);
  }
  auto employee = load_employee_if_present(store, item.organizer_employee_id);
  if (!employee) return plain_schedule_prompt(item, trigger);
  return build_employee_prompt_with_skills(state, *employee, schedule_heading(item, trigger), std::nullopt,
                                           item.prompt, employees_dir, account);
}

async::Task<ApiResult<std::string>> execute_schedule_run(std::shared_ptr<WebApiState> state, agenda::AgendaItem item,
                                                         agenda::UtcTime planned, agenda::UtcTime start,
                                                         agenda::ScheduleTrigger trigger,
                                                         std::shared_ptr<const storage::AccountHandle> account) {
  const bool scheduled = trigger == agenda::ScheduleTrigger::Scheduled;
  auto user_storage = core(*state).user_storage;
  if (!user_storage) co_return tl::unexpected(not_signed_in_error());
  // The firing is its account's from here to its end: its folder, store and log tag come from the handle.
  if (!account) account = user_storage->account_handle();
  if (!account) co_return tl::unexpected(not_signed_in_error());
  if (account->left()) co_return tl::unexpected(firing_cut_error());

  // 1. The conflict copy.
  const std::string item_id = item.id;
  auto conflict = [account, item_id] { return check_execution_conflict_copy(*account, "schedule", item_id); };
  if (Status checked = co_await async::run_blocking(std::move(conflict)); !checked)
    co_return tl::unexpected(unprocessable_error(checked.error().message()));

  // 2. The lease.
  auto leases = execution_leases(*state);
  std::optional<agenda::UtcTime> scheduled_for;
  if (scheduled) scheduled_for = planned;
  auto answer = co_await leases->acquire(std::string("schedule"), item_id, scheduled_for, account);
  // A lease refused once the account has left was refused for that reason, whatever it said.
  if (!answer && account->left()) co_return tl::unexpected(firing_cut_error());
  if (!answer) co_return tl::unexpected(unprocessable_error(answer.error().message()));
  std::optional<ExecutionLease> lease = std::move(answer->lease);
  switch (answer->kind) {
    case LeaseAcquisition::Held:
      co_return tl::unexpected(ApiError::with_status("当前由另一台设备执行", "execution_lease_held", 409));
    case LeaseAcquisition::ScheduledTimeTooFar:
      co_return tl::unexpected(ApiError::with_status("设备时间与服务器时间偏差过大，请校准系统时间后重试",
                                                     "scheduled_time_too_far", 400));
    default:
      break;
  }
  if (account->left()) {
    co_await release_lease(leases, lease);
    co_return tl::unexpected(firing_cut_error());
  }
  const fs::path user_root = account->user_root();
  if (answer->kind == LeaseAcquisition::AlreadyCompleted) {
    auto skip = [user_root, id = item_id, start]() -> Status {
      auto store = agenda::agenda_store_at(user_root);
      if (auto s = agenda::start_schedule_occurrence(store, id, start); !s) return fail(s.error());
      if (auto c = agenda::mark_agenda_item_completed(store, id); !c) return fail(c.error());
      return {};
    };
    if (Status skipped = co_await async::run_blocking(std::move(skip)); !skipped)
      co_return tl::unexpected(unprocessable_error(skipped.error().message()));
    TLOG_DEBUG(kTarget, "[cloud-sync] skipped completed schedule occurrence: schedule_id={}, scheduled_for={}", item.id,
               agenda::agenda_log_instant(planned));
    co_return std::string();
  }

  // Every failure from here on hands a held lease back first (reported completed once the item recorded the
  // firing).
  bool firing_recorded = false;
#define TARVO_REFUSE(make_error)                                                                \
  do {                                                                                          \
    ApiError refusal = make_error;                                                              \
    co_await settle_refused_lease(leases, std::exchange(lease, std::nullopt), firing_recorded); \
    co_return tl::unexpected(std::move(refusal));                                               \
  } while (false)

  // 3. The conversation, in the account's own store.
  auto file_store = account->file_store();
  if (!file_store && core(*state).store_resolver) file_store = core(*state).store_resolver->file_store();
  if (!file_store) TARVO_REFUSE(not_signed_in_error());
  if (account->left()) TARVO_REFUSE(firing_cut_error());
  auto created = co_await runtime::session::create_conversation(file_store);
  if (!created) TARVO_REFUSE(unprocessable_error(created.error().message()));
  const std::string conversation_id = *created;

  // 4. The workspace: its canonical form when the system knows one, else the trimmed text.
  if (item.workspace_path && !is_blank(*item.workspace_path)) {
    const std::string trimmed = trim_text(*item.workspace_path);
    auto authorise = [file_store, conversation_id, trimmed]() -> std::pair<std::string, Status> {
      // Only an existing folder is authorised: the run would create any other one, wherever it points.
      auto checked = storage::check_workspace_folder(trimmed);
      if (!checked) return {trimmed, fail(checked.error())};
      const fs::path root = *checked;
      const std::string root_text = root.string();
      std::string display = trim_text(root.filename().string());
      if (display.empty()) display = root_text;
      storage::file_store::AuthorizedWorkspace workspace{new_uuid_v4_text(), conversation_id, root_text, display,
                                                         format_rfc3339(std::chrono::system_clock::now())};
      storage::file_store::ScopedConversationMetaReader meta(file_store);
      return {root_text, meta.set_workspace(conversation_id, workspace)};
    };
    auto authorised = co_await async::run_blocking(std::move(authorise));
    if (!authorised)
      TLOG_WARN(kTarget, "[web-api] agenda workspace authorization failed conv={} root={} error={}", conversation_id,
                trimmed, authorised.error().message());
    else if (!authorised->second)
      TLOG_WARN(kTarget, "[web-api] agenda workspace authorization failed conv={} root={} error={}", conversation_id,
                authorised->first, authorised->second.error().message());
  }

  // 5. The browsers learn of the conversation (only its own account's pages may hear of it).
  if (account->left()) TARVO_REFUSE(firing_cut_error());
  core(*state).host_events.emit("conversation:created", nlohmann::json{{"conversationId", conversation_id}});

  // 6. The "running" line.
  agenda::Occurrence occurrence;
  occurrence.id = "occ-" + new_uuid_v4_text();
  occurrence.agenda_item_id = item.id;
  occurrence.fired_at = start;
  occurrence.started_at = start;
  occurrence.planned_fire_at = planned;
  occurrence.primary_employee_id = item.organizer_employee_id;
  occurrence.conversation_id = conversation_id;
  occurrence.session_id = conversation_id;
  occurrence.run_id = new_uuid_v4_text();
  occurrence.status = agenda::OccurrenceStatus::Running;
  occurrence.trigger_source = trigger_source(trigger);

  // A failure after the "running" line adds its "failed" line (and completes a scheduled one-shot item),
  // so the firing never stays hidden as "running" while the item has moved on.
  auto record_failure = [user_root, occurrence, scheduled](std::string text, bool complete) -> Status {
    auto store = agenda::agenda_store_at(user_root);
    agenda::Occurrence failed = occurrence;
    failed.status = agenda::OccurrenceStatus::Failed;
    failed.finished_at = agenda::AgendaTime(store.now());
    failed.error_summary = std::move(text);
    if (Status appended = agenda::append_agenda_occurrence(store, failed); !appended) return appended;
    if (complete && scheduled) (void)agenda::mark_agenda_item_completed(store, occurrence.agenda_item_id);
    return {};
  };

  // A firing its account's leaving cut off from here: its line says so, in its own account's history, and a
  // scheduled item is put back as due instead of being spent.
  auto record_cut = [user_root, occurrence, scheduled, planned](bool given_back) -> Status {
    auto store = agenda::agenda_store_at(user_root);
    agenda::Occurrence failed = occurrence;
    failed.status = agenda::OccurrenceStatus::Failed;
    failed.finished_at = agenda::AgendaTime(store.now());
    failed.error_summary = std::string(kFiringCutByAccountLeavingText);
    if (Status appended = agenda::append_agenda_occurrence(store, failed); !appended) return appended;
    if (given_back && scheduled) give_back_firing(store, occurrence.agenda_item_id, planned, occurrence.fired_at.value);
    return {};
  };
  auto refuse_cut = [record_cut](bool given_back) -> async::Task<void> {
    auto write_cut = [record_cut, given_back] { return record_cut(given_back); };
    (void)co_await async::run_blocking(std::move(write_cut));
  };

  auto append = [user_root, occurrence]() -> Status {
    return agenda::append_agenda_occurrence(agenda::agenda_store_at(user_root), occurrence);
  };
  if (Status appended = co_await async::run_blocking(std::move(append)); !appended)
    TARVO_REFUSE(unprocessable_error(appended.error().message()));

  if (account->left()) {
    co_await refuse_cut(false);
    TARVO_REFUSE(firing_cut_error());
  }

  // 7. The item's own bookkeeping, before the run starts, so a later failure never fires it again.
  if (scheduled) {
    auto record = [user_root, id = item_id, start]() -> Status {
      auto s = agenda::start_schedule_occurrence(agenda::agenda_store_at(user_root), id, start);
      if (!s) return fail(s.error());
      return {};
    };
    if (Status recorded = co_await async::run_blocking(std::move(record)); !recorded) {
      const std::string text = recorded.error().message();
      auto write_failed = [record_failure, text] { return record_failure(text, false); };
      (void)co_await async::run_blocking(std::move(write_failed));
      TARVO_REFUSE(unprocessable_error(text));
    }
    firing_recorded = true;
  }

  // From here a refusal also closes the firing: its "failed" line, and a scheduled one-shot completes, so
  // the history never hides a firing whose item has moved on.
  auto refuse_closed = [record_failure](std::string text) -> async::Task<void> {
    auto write_failed = [record_failure, text] { return record_failure(text, true); };
    (void)co_await async::run_blocking(std::move(write_failed));
  };

  // 8. The employees folder of the firing's account.
  if (account->left()) {
    co_await refuse_cut(true);
    TARVO_REFUSE(firing_cut_error());
  }
  const fs::path employees_dir = user_root / "employees";

  // 10-12. The delivery target or its problem, and the prompt (the organizer's own, when it has a record).
  struct Prompted {
    ApiResult<std::string> prompt;
    std::optional<std::string> delivery_problem;
  };
  auto compose = [state, account, item, trigger, employees_dir, channels = user_root / "channels"]() {
    Prompted out{std::string(), std::nullopt};
    std::optional<DingtalkDeliveryTarget> target;
    if (item.dingtalk_delivery_enabled) {
      auto resolved = resolve_dingtalk_delivery_target(channels);
      if (resolved)
        target = *resolved;
      else
        out.delivery_problem = resolved.error().message();
    }
    auto prompt = schedule_prompt(*state, item, trigger, employees_dir, account.get());
    if (!prompt) {
      out.prompt = tl::unexpected(prompt.error());
      return out;
    }
    // 13. The delivery appendix, or the note that delivery cannot happen this time.
    if (target) *prompt += dingtalk_delivery_instructions(*target);
    if (out.delivery_problem) *prompt += dingtalk_delivery_status_note(*out.delivery_problem);
    out.prompt = std::move(*prompt);
    return out;
  };
  auto composed = co_await async::run_blocking(std::move(compose));
  if (!composed) TARVO_REFUSE(unprocessable_error(composed.error().message()));
  Prompted prompted = std::move(*composed);
  if (!prompted.prompt) {
    const ApiError failed = prompted.prompt.error();
    co_await refuse_closed(failed.message);
    TARVO_REFUSE(failed);
  }
  const std::string prompt = std::move(*prompted.prompt);
  if (prompted.delivery_problem) occurrence.error_summary = dingtalk_delivery_problem_summary(*prompted.delivery_problem);

  // 14-17. The run, entered like a message posted to the conversation, as its organizer employee (whose
  // agenda tools the turn gets).
  std::optional<std::string> organizer;
  if (!item.organizer_employee_id.empty()) organizer = item.organizer_employee_id;
  if (account->left()) {
    co_await refuse_cut(true);
    TARVO_REFUSE(firing_cut_error());
  }
  // An item a model's turn made or edited fires in no laxer mode than that turn ran in.
  RunRequest entry = RunRequest::schedule(conversation_id, prompt, std::move(organizer), item.permission_mode);
  entry.account = account;
  auto run = co_await enter_run(state, std::move(entry));
  if (!run) {
    // Refused because its account left meanwhile (its conversation is no longer the signed-in account's):
    // that is the cause, and the item is not spent.
    if (account->left()) {
      co_await refuse_cut(true);
      TARVO_REFUSE(firing_cut_error());
    }
    const std::string text = run.error().message;
    auto write_failed = [record_failure, text] { return record_failure(text, true); };
    (void)co_await async::run_blocking(std::move(write_failed));
    TARVO_REFUSE(run.error());
  }

  // 16. From here the lease belongs to the watcher, which writes the firing's end once the run has ended.
  auto watch = std::make_shared<ScheduleRunWatch>();
  watch->occurrence = occurrence;
  watch->planned = planned;
  watch->account = account;
  watch->conversation_id = conversation_id;
  watch->item_id = item.id;
  watch->user_root = user_root;
  watch->scheduled = scheduled;
  watch->leases = leases;
  watch->active_runs = agent_slots(*state).active_runs;
  watch->state = state;
  watch->lease = std::move(lease);
  lease.reset();
  auto started = std::make_shared<StartedRun>(std::move(*run));
  auto watch_task = [watch, started]() -> async::Task<void> { co_await watch_schedule_run(watch, started); };
  // The watcher's lines and cloud requests share the firing's span, as an employee's run task does.
  auto span = logging::Span::make("cloud_storage.schedule_execution", logging::Level::info, kTarget);
  async::spawn(logging::with_log_account(account->owner(),
                                         logging::with_span(span, async::Runtime::current().executor())),
               std::move(watch_task));
  co_return occurrence.id;
#undef TARVO_REFUSE
}

namespace {

class ScheduledRunExecutor final : public agenda::AgendaRunExecutor {
 public:
  explicit ScheduledRunExecutor(std::weak_ptr<WebApiState> state) : state_(std::move(state)) {}
  async::Task<agenda::AgendaRunOutcome> start_run(agenda::AgendaItem item, agenda::UtcTime planned,
                                                  agenda::ScheduleTrigger trigger, agenda::UtcTime start,
                                                  std::shared_ptr<const storage::AccountHandle> account) override {
    auto state = state_.lock();
    if (!state) co_return agenda::AgendaRunOutcome::failed("服务已停止");
    // Every line of the firing names its account, on whatever thread it resumes.
    auto executor = co_await boost::asio::this_coro::executor;
    if (account) executor = logging::with_log_account(account->owner(), executor);
    auto result = co_await boost::asio::co_spawn(
        executor, execute_schedule_run(state, std::move(item), planned, start, trigger, account),
        boost::asio::use_awaitable_t<async::Executor>{});
    if (result) co_return agenda::AgendaRunOutcome::started(std::move(*result));
    if (result.error().code == std::optional<std::string>("scheduled_time_too_far"))
      co_return agenda::AgendaRunOutcome::deferred();
    co_return agenda::AgendaRunOutcome::failed(result.error().message);
  }

 private:
  std::weak_ptr<WebApiState> state_;
};

}  // namespace

std::shared_ptr<agenda::AgendaRunExecutor> start_scheduled_agenda_run(std::weak_ptr<WebApiState> state) {
  return std::make_shared<ScheduledRunExecutor>(std::move(state));
}

}  // namespace tarvo::web_api
