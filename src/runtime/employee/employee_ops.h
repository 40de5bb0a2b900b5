#pragma once
// Creating and updating a digital employee from the argument objects of their routes ({"request": body},
// {"id": ..., "request": body}). The request is read whole before the store is opened; the record is read,
// changed and written under the employees folder's lock; nextRunAt is worked out afresh each time. Every
// failure is an error whose message is the route's 422 text. Blocking: coroutines call through run_blocking.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_record_decl.h"
#include "common/result.h"
#include "runtime/employee/employee_record.h"

namespace date {
class time_zone;
}
namespace tarvo::storage {
class CurrentUserStorage;
}

namespace tarvo::runtime::employee {

class EmployeeStore;

struct CreateEmployeeRequest {
  std::string name;
  std::string role;
  std::string description;
  std::string avatar;
  std::optional<std::string> template_id;
  std::vector<std::string> tool_whitelist;
  std::optional<std::string> cron;
  std::string timezone = "Asia/Shanghai";
  EmployeeLifecycle lifecycle = EmployeeLifecycle::Active;
  bool cron_enabled = true;
  nlohmann::json resource_config = nlohmann::json::object();
  std::optional<std::string> system_prompt_extra;
  std::optional<std::string> default_skill_id;
  std::vector<std::string> skill_ids;

  static auto json_record() {
    using tarvo::field;
    using R = CreateEmployeeRequest;
    return tarvo::record(
        "CreateEmployeeRequest", field("name", &R::name), field("role", &R::role),
        field("description", &R::description), field("avatar", &R::avatar),
        field("templateId", &R::template_id), field("toolWhitelist", &R::tool_whitelist).or_default_on_null(),
        field("cron", &R::cron), field("timezone", &R::timezone).or_default_on_null(),
        field("lifecycle", &R::lifecycle).or_default_on_null(),
        field("cronEnabled", &R::cron_enabled).or_default_on_null(),
        field("resourceConfig", &R::resource_config).or_default_on_null(),
        field("systemPromptExtra", &R::system_prompt_extra), field("defaultSkillId", &R::default_skill_id),
        field("skillIds", &R::skill_ids).or_default_on_null());
  }
};

// Every member optional; absent and null alike keep the stored value.
struct UpdateEmployeeRequest {
  std::optional<std::string> name;
  std::optional<std::string> role;
  std::optional<std::string> description;
  std::optional<std::string> avatar;
  std::optional<std::vector<std::string>> tool_whitelist;
  std::optional<std::string> cron;
  std::optional<std::string> timezone;
  std::optional<EmployeeLifecycle> lifecycle;
  std::optional<bool> cron_enabled;
  std::optional<nlohmann::json> resource_config;
  std::optional<std::string> system_prompt_extra;
  std::optional<std::string> default_skill_id;
  std::optional<std::vector<std::string>> skill_ids;

  static auto json_record() {
    using tarvo::field;
    using R = UpdateEmployeeRequest;
    return tarvo::record("UpdateEmployeeRequest", field("name", &R::name), field("role", &R::role),
                         field("description", &R::description), field("avatar", &R::avatar),
                         field("toolWhitelist", &R::tool_whitelist), field("cron", &R::cron),
                         field("timezone", &R::timezone), field("lifecycle", &R::lifecycle),
                         field("cronEnabled", &R::cron_enabled), field("resourceConfig", &R::resource_config),
                         field("systemPromptExtra", &R::system_prompt_extra),
                         field("defaultSkillId", &R::default_skill_id), field("skillIds", &R::skill_ids));
  }
};

// The clock and zone the operations read; by default the system clock and the machine's local zone.
struct EmployeeOpsOptions {
  std::function<UtcTime()> now;
  const date::time_zone* zone = nullptr;
};

// The next-run rule: the first fire time after `now` when the employee is active, cron-enabled and its cron
// parses; nothing otherwise.
std::optional<Instant> next_run_for(const EmployeeRecord& record, UtcTime now, const date::time_zone* zone);
// The next-run rule for an edit from `stored` to `edited` at `now` (common/due_firing.h): a stored run time
// that is already due is kept while the edited employee, still active and cron-enabled, runs at that very
// instant by its cron; otherwise it is worked out afresh.
// `pending`: the due run time an earlier edit of the same gap moved the employee off, judged in its place.
std::optional<Instant> next_run_after_edit(const EmployeeRecord& stored, const EmployeeRecord& edited,
                                           UtcTime now, const date::time_zone* zone,
                                           std::optional<UtcTime> pending = std::nullopt);
// The same with the store's pending due run times, under its lock (held by the caller): the edit is judged
// against the run that was due before the gap's first edit, which stays pending while the edits keep the
// employee off it.
std::optional<Instant> next_run_after_edit_locked(const EmployeeStore& store, const EmployeeRecord& stored,
                                                  const EmployeeRecord& edited, UtcTime now,
                                                  const date::time_zone* zone);

// The new record's value form (keys in byte order).
Result<nlohmann::json> create_employee(const storage::CurrentUserStorage& storage, const nlohmann::json& args,
                                       const EmployeeOpsOptions& options = {});
// The changed record's value form; after archiving, the employee's agenda items are orphaned.
Result<nlohmann::json> update_employee(const storage::CurrentUserStorage& storage, const nlohmann::json& args,
                                       const EmployeeOpsOptions& options = {});

}  // namespace tarvo::runtime::employee
