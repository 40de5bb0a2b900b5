#include "web_api/schedules/schedule_edit.h"

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/async/run_blocking.h"
#include "common/json_record.h"
#include "common/unicode.h"
#include "common/uuid.h"
#include "runtime/agenda/agenda_store.h"
#include "runtime/agenda/recurrence.h"
#include "runtime/employee/cron.h"
#include "runtime/employee/store.h"
#include "storage/path_confinement.h"
#include "storage/current_user_storage.h"
#include "web_api/api_core.h"
#include "web_api/schedules/dingtalk_delivery.h"
#include "web_api/http/route_inputs.h"

namespace tarvo::web_api {

namespace agenda = runtime::agenda;
namespace fs = std::filesystem;

namespace {

bool is_iana_zone(const std::string& name) { return tarvo::find_time_zone(name) != nullptr; }

// Bounds of what one schedule stores, in Unicode scalar values: a page never sends more, and the prompt goes
// to the model with every firing.
constexpr std::size_t kMaxTitleScalars = 200;
constexpr std::size_t kMaxPromptScalars = 20000;
constexpr const char* kTitleTooLongText = "标题过长，最多 200 个字符";
constexpr const char* kPromptTooLongText = "提示词过长，最多 20000 个字符";
constexpr const char* kIntervalText = "重复间隔必须大于 0";
constexpr const char* kWorkspaceText = "工作目录必须是已存在文件夹的绝对路径";
constexpr const char* kOrganizerText = "组织者员工不存在";

Status check_text_lengths(const std::string& title, const std::string& prompt) {
  if (unicode::scalar_count(title) > kMaxTitleScalars) return fail(kTitleTooLongText);
  if (unicode::scalar_count(prompt) > kMaxPromptScalars) return fail(kPromptTooLongText);
  return {};
}

Status check_rule(const std::optional<agenda::RecurrenceRule>& rule) {
  if (rule && rule->interval == 0) return fail(kIntervalText);
  return {};
}

// Blocking: the path is looked at on disk, and nothing is created there.
Status check_workspace(const std::optional<std::string>& workspace) {
  if (workspace && !storage::check_workspace_folder(*workspace)) return fail(kWorkspaceText);
  return {};
}

// Blocking: the organizer's record is read from the signed-in user's employees.
Status check_organizer(const storage::UserPathsProvider& storage, const std::string& organizer) {
  auto store = runtime::employee::open_employee_store(storage);
  if (!store) return fail(store.error().message());
  // An id that is no plain folder name reads as no employee.
  if (!runtime::employee::read_employee_file(*store, organizer)) return fail(kOrganizerText);
  return {};
}

std::string trimmed(std::string_view s) { return std::string(unicode::trim(s)); }

std::optional<agenda::AgendaTime> next_fire(const agenda::AgendaItem& item, agenda::UtcTime now) {
  auto next = agenda::compute_next_fire_at(item, now);
  if (!next) return std::nullopt;
  return agenda::AgendaTime(*next);
}

Result<agenda::AgendaItem> build_new_item(const CreateAgendaItemRequest& request, agenda::UtcTime now) {
  const std::string title = trimmed(request.title);
  if (title.empty()) return fail("title is required");
  const std::string prompt = trimmed(request.prompt);
  if (prompt.empty()) return fail("prompt is required");
  const std::string organizer = trimmed(request.organizer_employee_id);
  if (organizer.empty()) return fail("organizer_employee_id is required");
  std::string zone = request.timezone ? trimmed(*request.timezone) : std::string();
  if (zone.empty()) zone = "Asia/Shanghai";
  if (!is_iana_zone(zone)) return fail("timezone must be a valid IANA timezone");
  if (Status lengths = check_text_lengths(title, prompt); !lengths) return fail(lengths.error());
  if (Status rule = check_rule(request.rule); !rule) return fail(rule.error());
  std::optional<std::string> workspace;
  if (request.workspace_path) {
    std::string w = trimmed(*request.workspace_path);
    if (!w.empty()) workspace = std::move(w);
  }
  agenda::AgendaItem item;
  item.id = "agenda-" + new_uuid_v4_text();
  item.title = title;
  item.prompt = prompt;
  item.organizer_employee_id = organizer;
  item.participants.push_back(agenda::Participant{organizer, agenda::AgendaTime(now)});
  item.start_at = request.start_at;
  item.timezone = zone;
  item.rule = request.rule;
  item.workspace_path = workspace;
  item.dingtalk_delivery_enabled = request.dingtalk_delivery_enabled;
  item.status = agenda::AgendaStatus::Active;
  item.created_at = now;
  item.updated_at = now;
  item.next_fire_at = next_fire(item, now);
  return item;
}

// Two rules differ when exactly one is absent or any of their members differs.
bool rules_differ(const std::optional<agenda::RecurrenceRule>& a, const std::optional<agenda::RecurrenceRule>& b) {
  if (a.has_value() != b.has_value()) return true;
  return a && !(*a == *b);
}

Result<agenda::AgendaItem> merge_schedule_update(const agenda::AgendaItem& stored,
                                                 const UpdateAgendaItemRequest& request, agenda::UtcTime now) {
  const bool was_completed = stored.status == agenda::AgendaStatus::Completed;
  const bool had_no_next = !stored.next_fire_at.has_value();
  const bool never_fired = stored.occurrence_count == 0;
  agenda::AgendaItem item = stored;
  if (request.title) {
    std::string t = trimmed(*request.title);
    if (t.empty()) return fail("title is required");
    item.title = std::move(t);
  }
  if (request.prompt) {
    std::string p = trimmed(*request.prompt);
    if (p.empty()) return fail("prompt is required");
    item.prompt = std::move(p);
  }
  if (request.start_at) item.start_at = *request.start_at;
  if (request.timezone) {
    std::string z = trimmed(*request.timezone);
    if (z.empty()) return fail("timezone is required");
    if (!is_iana_zone(z)) return fail("timezone must be a valid IANA timezone");
    item.timezone = std::move(z);
  }
  using RuleState = Patch<agenda::RecurrenceRule>::State;
  if (request.rule.state == RuleState::Clear) item.rule.reset();
  if (request.rule.state == RuleState::Set) item.rule = request.rule.value;
  if (request.status) item.status = *request.status;
  using PathState = Patch<std::string>::State;
  if (request.workspace_path.state == PathState::Clear) item.workspace_path.reset();
  if (request.workspace_path.state == PathState::Set) {
    std::string w = trimmed(request.workspace_path.value);
    if (w.empty())
      item.workspace_path.reset();
    else
      item.workspace_path = std::move(w);
  }
  if (request.dingtalk_delivery_enabled) item.dingtalk_delivery_enabled = *request.dingtalk_delivery_enabled;
  // Only what this request sets is bounded: an item stored before keeps working.
  if (Status lengths = check_text_lengths(request.title ? item.title : std::string(),
                                          request.prompt ? item.prompt : std::string());
      !lengths)
    return fail(lengths.error());
  if (request.rule.state == RuleState::Set) {
    if (Status rule = check_rule(item.rule); !rule) return fail(rule.error());
  }

  bool changed = request.start_at && request.start_at->value != stored.start_at.value;
  if (!changed && request.rule.state != RuleState::Keep) changed = rules_differ(item.rule, stored.rule);
  const bool reschedules = !request.status && (changed || (was_completed && never_fired));
  // An item an earlier edit of this gap ended, with its due firing still pending, is not started over:
  // the edit that brings the firing back takes it up where it was.
  const bool ended_in_gap = stored.pending_due.at.has_value() && stored.pending_due.at->value <= now;
  if (reschedules && ((had_no_next && !never_fired) || (was_completed && never_fired))) {
    if (!ended_in_gap) item.occurrence_count = 0;
    item.status = agenda::AgendaStatus::Active;
  }
  item.updated_at = now;
  // An edit that leaves the item firing at the instant that was due (and not yet claimed by the minute
  // pass) before the gap's first edit keeps that firing.
  agenda::set_next_fire_after_agenda_edit(stored, item, now);
  if (reschedules) {
    const auto since_start = now - item.start_at.value;
    if (!item.rule && item.occurrence_count == 0 && !item.next_fire_at && since_start >= std::chrono::seconds(0) &&
        since_start < std::chrono::seconds(60))
      item.next_fire_at = agenda::AgendaTime(now);
    if (!item.next_fire_at) item.status = agenda::AgendaStatus::Completed;
  }
  return item;
}

nlohmann::json item_answer(const agenda::AgendaItem& item) { return nlohmann::json::parse(tarvo::to_json_text(item)); }

// A blocking create's or change's stored item, its failure as 422 with its own text.
ApiResult<nlohmann::json> stored_item_answer(const Result<agenda::AgendaItem>& stored) {
  if (!stored) return tl::unexpected(unprocessable_error(stored.error().message()));
  return item_answer(*stored);
}

}  // namespace

async::Task<net::ServerResponse> post_schedules(std::shared_ptr<WebServerState> state,
                                                net::ServerRequest request,
                                                RouteInputs<BodyOf<CreateAgendaItemRequest>, 0> in) {
  // The guards refused a stopped service; a stop since then answers the same.
  ApiResult<nlohmann::json> answer = tl::unexpected(service_stopped_error());
  if (auto api = state->api) {
    auto built = build_new_item(in.input, std::chrono::system_clock::now());
    if (!built) co_return api_json_response(*state, request.headers, tl::unexpected(unprocessable_error(built.error().message())));
    const agenda::AgendaItem item = *built;
    auto storage = core(*api).user_storage;
    auto create = [storage, item]() -> Result<agenda::AgendaItem> {
      if (item.dingtalk_delivery_enabled) {
        if (!storage) return fail(kNotSignedInText);
        auto paths = storage->require_paths();
        if (!paths) return fail(paths.error().message());
        if (auto target = resolve_dingtalk_delivery_target(paths->user_root / "channels"); !target)
          return fail(target.error().message());
      }
      if (!storage) return fail(kNotSignedInText);
      auto paths = storage->require_paths();
      if (!paths) return fail(paths.error().message());
      if (Status organizer = check_organizer(*storage, item.organizer_employee_id); !organizer)
        return fail(organizer.error());
      if (Status workspace = check_workspace(item.workspace_path); !workspace) return fail(workspace.error());
      return agenda::insert_agenda_item(agenda::agenda_store_at(paths->user_root), item);
    };
    answer = stored_item_answer(co_await async::run_blocking(std::move(create)));
  }
  co_return api_json_response(*state, request.headers, answer);
}

async::Task<net::ServerResponse> patch_schedules_by_schedule_id(
    std::shared_ptr<WebServerState> state, net::ServerRequest request,
    RouteInputs<BodyOf<UpdateAgendaItemRequest>, 1> in) {
  // The guards refused a stopped service; a stop since then answers the same.
  ApiResult<nlohmann::json> answer = tl::unexpected(service_stopped_error());
  if (auto api = state->api) {
    auto storage = core(*api).user_storage;
    const std::string id = in.params[0];
    const UpdateAgendaItemRequest update = in.input;
    const auto now = edit_wall_now(core(*api));
    // Load, merge, check and write under the agenda's one lock, so a firing recorded meanwhile (its count
    // and next fire time) is never overwritten by a stale copy.
    auto change = [storage, id, update, now]() -> Result<agenda::AgendaItem> {
      if (!storage) return fail(kNotSignedInText);
      auto paths = storage->require_paths();
      if (!paths) return fail(paths.error().message());
      const fs::path channels = paths->user_root / "channels";
      auto merge = [&](const agenda::AgendaItem& stored) -> Result<agenda::AgendaItem> {
        auto merged = merge_schedule_update(stored, update, now);
        if (!merged) return merged;
        // Only a path this request sets is looked at: one stored before is judged when the item fires.
        if (update.workspace_path.state == Patch<std::string>::State::Set) {
          if (Status workspace = check_workspace(merged->workspace_path); !workspace) return fail(workspace.error());
        }
        if (merged->dingtalk_delivery_enabled) {
          if (auto target = resolve_dingtalk_delivery_target(channels); !target) return fail(target.error().message());
        }
        return merged;
      };
      return agenda::update_agenda_item_with(agenda::agenda_store_at(paths->user_root), id, merge);
    };
    answer = stored_item_answer(co_await async::run_blocking(std::move(change)));
  }
  co_return api_json_response(*state, request.headers, answer);
}

}  // namespace tarvo::web_api
