#pragma once
// The mark an employee run leaves in its folder while it runs (employees/<id>/run.json): written when the
// run is registered, removed once it has reported. The registry of active runs lives in memory only, so after
// the process died this mark is all that tells that a run was cut off; the next start reports each such run
// as failed in the employee's inbox, once, and never starts it again.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/json_record_decl.h"
#include "common/result.h"

namespace tarvo::runtime::employee {

// The failure text of a run, or a schedule's firing, that the process's end cut off.
inline constexpr const char* kInterruptedRunText = "任务执行中断：程序在任务运行期间退出";

struct EmployeeRunMark {
  std::string conversation_id;
  std::string employee_name;
  std::chrono::system_clock::time_point started_at{};

  static auto json_record() {
    using tarvo::field;
    using M = EmployeeRunMark;
    return tarvo::record("EmployeeRunMark", field("conversationId", &M::conversation_id),
                         field("employeeName", &M::employee_name), field("startedAt", &M::started_at));
  }
};

// <employees>/<employee id>/run.json; the id must already be a plain employee id.
std::filesystem::path employee_run_mark_path(const std::filesystem::path& employees_dir,
                                             std::string_view employee_id);

// Blocking. The mark goes to disk before the run starts, so no crash can leave a run without it.
Status write_employee_run_mark(const std::filesystem::path& employees_dir, std::string_view employee_id,
                               const EmployeeRunMark& mark);
// Blocking; a missing mark is no failure.
Status remove_employee_run_mark(const std::filesystem::path& employees_dir, std::string_view employee_id);

// Every mark of a run begun before `started_before` (an earlier life of the process): an unread "error"
// entry in the employee's inbox, titled with the employee's name and " 任务失败", the interruption text as
// its summary and the run's conversation, then the mark goes. Marks of runs of this process are left alone.
// Answers how many runs were closed; a mark that cannot be read is removed without an entry. Blocking.
Result<std::size_t> close_interrupted_employee_runs(const std::filesystem::path& employees_dir,
                                                    std::chrono::system_clock::time_point started_before);

}  // namespace tarvo::runtime::employee
