#include "runtime/employee/employee_ops.h"

#include <system_error>

#include "common/due_firing.h"
#include "common/json_args.h"
#include "common/json_record.h"
#include "common/unicode.h"
#include "common/uuid.h"
#include "platform/files.h"
#include "runtime/agenda/agenda_ops.h"
#include "runtime/employee/cron.h"
#include "runtime/employee/store.h"
#include "runtime/employee/store_files.h"
#include "runtime/employee/template_store.h"
#include "storage/current_user_storage.h"

namespace tarvo::runtime::employee {

namespace fs = std::filesystem;

namespace {

UtcTime now_of(const EmployeeOpsOptions& options) {
  return options.now ? options.now() : std::chrono::system_clock::now();
}

std::string trimmed(const std::string& text) { return std::string(unicode::trim(text)); }

// A name is shown in every list and inbox title; the time zone is stored for the schedules, which name zones
// of the IANA database only (a text such as "../../etc/passwd" is none).
constexpr std::size_t kMaxNameScalars = 100;
constexpr const char* kNameTooLongText = "名称过长，最多 100 个字符";
constexpr const char* kTimezoneText = "timezone must be a valid IANA timezone";

Status check_name_and_zone(const std::string* name, const std::string* zone) {
  if (name && unicode::scalar_count(trimmed(*name)) > kMaxNameScalars) return fail(kNameTooLongText);
  if (zone && find_time_zone(*zone) == nullptr) return fail(kTimezoneText);
  return {};
}

}  // namespace

std::optional<Instant> next_run_for(const EmployeeRecord& record, UtcTime now, const date::time_zone* zone) {
  if (record.lifecycle != EmployeeLifecycle::Active || !record.cron_enabled || !record.cron)
    return std::nullopt;
  auto schedule = parse_cron_expression(*record.cron);
  if (!schedule) return std::nullopt;
  auto next = next_cron_fire_at(*schedule, now, zone);
  if (!next) return std::nullopt;
  return Instant{*next};
}

namespace {

// The run an edit at `now` is judged against: the one pending since the gap's first edit, else a stored
// run time of an active, cron-enabled employee that has come.
std::optional<UtcTime> due_run_before_edit(const EmployeeRecord& stored, UtcTime now,
                                           std::optional<UtcTime> pending) {
  if (pending && *pending <= now) return pending;
  if (stored.lifecycle != EmployeeLifecycle::Active || !stored.cron_enabled || !stored.next_run_at)
    return std::nullopt;
  return stored.next_run_at->at;
}

}  // namespace

std::optional<Instant> next_run_after_edit(const EmployeeRecord& stored, const EmployeeRecord& edited,
                                           UtcTime now, const date::time_zone* zone,
                                           std::optional<UtcTime> pending) {
  std::optional<UtcTime> fresh;
  if (auto next = next_run_for(edited, now, zone)) fresh = next->at;
  // The cron is asked for its instants, not compared as text: "*/1 * * * *" runs when "* * * * *" did. The
  // edited employee runs only when it ends active and cron-enabled (next_run_for asks that).
  auto kept = next_fire_after_edit(
      due_run_before_edit(stored, now, pending), fresh,
      [&](UtcTime at) {
        if (at == UtcTime::min()) return false;
        const auto first = next_run_for(edited, at - UtcTime::duration(1), zone);
        return first && first->at == at;
      },
      now);
  if (!kept) return std::nullopt;
  return Instant{*kept};
}

std::optional<Instant> next_run_after_edit_locked(const EmployeeStore& store, const EmployeeRecord& stored,
                                                  const EmployeeRecord& edited, UtcTime now,
                                                  const date::time_zone* zone) {
  auto& pending = store.pending_due_runs();
  std::optional<UtcTime> earlier;
  if (auto it = pending.find(stored.id); it != pending.end()) earlier = it->second;
  const auto due = due_run_before_edit(stored, now, earlier);
  auto next = next_run_after_edit(stored, edited, now, zone, earlier);
  // A due run the edit moved the employee off stays pending for the edits after it.
  if (due && *due <= now && (!next || next->at != *due))
    pending.insert_or_assign(stored.id, *due);
  else if (auto it = pending.find(stored.id); it != pending.end())
    pending.erase(it);
  return next;
}

Result<nlohmann::json> create_employee(const storage::CurrentUserStorage& storage, const nlohmann::json& args,
                                       const EmployeeOpsOptions& options) {
  auto body = require_request_object(args);
  if (!body) return fail(body.error());
  auto request = decode<CreateEmployeeRequest>(*body);
  if (!request) return fail(request.error());
  if (Status checked = check_name_and_zone(&request->name, &request->timezone); !checked)
    return fail(checked.error());
  auto store = open_employee_store(storage);
  if (!store) return fail(store.error());

  auto guard = store->lock();
  std::error_code ec;
  fs::create_directories(store->employees_dir(), ec);
  if (ec) return fail(Error::os(ec.message(), ec.value()));

  EmployeeRecord record;
  record.id = "emp-" + new_uuid_v4_text();
  record.name = trimmed(request->name);
  record.role = trimmed(request->role);
  record.description = trimmed(request->description);
  record.avatar = std::move(request->avatar);
  record.template_id = std::move(request->template_id);
  record.tool_whitelist = std::move(request->tool_whitelist);
  record.cron = std::move(request->cron);
  record.timezone = std::move(request->timezone);
  record.lifecycle = request->lifecycle;
  record.cron_enabled = request->cron_enabled;
  record.resource_config = std::move(request->resource_config);
  record.system_prompt_extra = std::move(request->system_prompt_extra);
  record.default_skill_id = std::move(request->default_skill_id);
  record.skill_ids = std::move(request->skill_ids);
  record.next_run_at = next_run_for(record, now_of(options), options.zone);
  record.created_at = Instant{now_of(options)};
  record.updated_at = Instant{now_of(options)};

  if (auto written = write_employee_record(store->employees_dir(), record); !written)
    return fail(written.error());
  if (auto ref = stamp_template_snapshot(store->template_cache_root(), store->employees_dir(), record)) {
    record.template_ref = std::move(*ref);
    (void)write_employee_record(store->employees_dir(),
                                record);  // the answer carries the reference either way
  }
  if (record.lifecycle == EmployeeLifecycle::Active) notify_employee_saved(*store, record);
  guard.unlock();
  return employee_record_to_value(record);
}

Result<nlohmann::json> update_employee(const storage::CurrentUserStorage& storage, const nlohmann::json& args,
                                       const EmployeeOpsOptions& options) {
  auto id = require_string_arg(args, "id");
  if (!id) return fail(id.error());
  auto body = require_request_object(args);
  if (!body) return fail(body.error());
  auto request = decode<UpdateEmployeeRequest>(*body);
  if (!request) return fail(request.error());
  if (Status checked = check_name_and_zone(request->name ? &*request->name : nullptr,
                                           request->timezone ? &*request->timezone : nullptr);
      !checked)
    return fail(checked.error());
  auto store = open_employee_store(storage);
  if (!store) return fail(store.error());

  auto guard = store->lock();
  auto record = read_employee_file(*store, *id);
  if (!record) return fail(record.error());
  auto& r = *record;
  const EmployeeRecord stored = r;
  if (request->name) r.name = trimmed(*request->name);
  if (request->role) r.role = trimmed(*request->role);
  if (request->description) r.description = trimmed(*request->description);
  if (request->avatar) r.avatar = std::move(*request->avatar);
  if (request->cron) r.cron = std::move(*request->cron);
  if (request->timezone) r.timezone = std::move(*request->timezone);
  if (request->lifecycle) r.lifecycle = *request->lifecycle;
  if (request->cron_enabled) r.cron_enabled = *request->cron_enabled;
  if (request->resource_config) r.resource_config = std::move(*request->resource_config);
  if (request->system_prompt_extra) r.system_prompt_extra = std::move(*request->system_prompt_extra);
  if (request->default_skill_id) r.default_skill_id = std::move(*request->default_skill_id);
  if (request->tool_whitelist) r.tool_whitelist = std::move(*request->tool_whitelist);
  if (request->skill_ids) r.skill_ids = std::move(*request->skill_ids);
  const UtcTime now = now_of(options);
  r.next_run_at = next_run_after_edit_locked(*store, stored, r, now, options.zone);
  r.updated_at = Instant{now};
  // Back into the file that was read, also when its folder is named otherwise than the record's id (a
  // write by the record's id would make a second employee beside it).
  if (auto written =
          replace_file_via_tmp(store->employees_dir() / *id / "employee.json", employee_record_text(r));
      !written)
    return fail(written.error());
  if (r.lifecycle == EmployeeLifecycle::Archived) {
    notify_employee_changed(*store, r.id);
  } else {
    notify_employee_saved(*store, r);
  }
  guard.unlock();

  // Outside the lock: the agenda store takes its own.
  if (request->lifecycle == EmployeeLifecycle::Archived)
    agenda::orphan_agenda_items_for_employee(storage, *id);
  return employee_record_to_value(r);
}

}  // namespace tarvo::runtime::employee
