#pragma once
// The dispatch prompt: the first message of every employee run, telling the model who it is, what
// triggered the run, how it is configured, which skills to load and what to do first. A pure text builder
// over the record, the employee's stamped template snapshot and the skill index; it never fails.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "plugin/skill/loader.h"
#include "runtime/employee/employee_record.h"

namespace tarvo::runtime::employee {

// One skill the prompt names: the id as configured and the id of the skill it resolved to.
struct DispatchSkill {
  std::string configured_id;
  std::string skill_id;
  bool operator==(const DispatchSkill&) const = default;
};

// The caller holds the skill registry's lock for as long as this runs, so `skills` cannot change half-way.
// The snapshot is read from `employees_dir`/<id>/template without a lock (stamping replaces it atomically).
std::string build_employee_dispatch_prompt(const EmployeeRecord& employee, std::string_view task_line,
                                           const std::optional<std::string>& catchup_note,
                                           const std::optional<std::string>& extra_instructions,
                                           const std::filesystem::path& employees_dir,
                                           const plugin::skill::SkillIndex& skills);

// The task line of a cron dispatch: "[定时触发] 触发时间：YYYY-MM-DD HH:MM UTC".
std::string cron_dispatch_task_line(UtcTime fire_at);
inline constexpr std::string_view kOnDemandTaskLine = "[按需派活]";

// The pieces, for their own tests.
std::vector<std::string> render_group_reply_config(const nlohmann::json& config, bool customer_service_lines);
std::vector<std::string> render_weekly_report_config(const nlohmann::json& config);
std::vector<std::string> string_array_member(const nlohmann::json& object, std::string_view member);
std::optional<std::string> knowledge_source_name(const nlohmann::json& value);

}  // namespace tarvo::runtime::employee
