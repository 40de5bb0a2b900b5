/*
 * Writes, removes and evaluates the small JSON file that stands for a running employee task. At
 * start-up close_interrupted_employee_runs walks the employee folders and turns each mark older
 * than the given time into an error entry through append_inbox_entry, then deletes the mark. The
 * order of report first and removal second is what keeps an interrupted run from being lost.
 */
#include "runtime/employee/run_mark.h"

#include <system_error>

#include "common/json_record.h"
#include "logging/logging.h"
#include "runtime/employee/inbox_store.h"
#include "runtime/employee/store_files.h"

namespace tarvo::runtime::employee {

namespace fs = std::filesystem;

namespace {
constexpr const char* kTarget = "app_lib::runtime::employee";
}  // namespace

fs::path employee_run_mark_path(const fs::path& employees_dir, std::string_view employee_id) {
  return employees_dir / std::string(employee_id) / "run.json";
}

Status write_employee_run_mark(const fs::path& employees_dir, std::string_view employee_id,
                               const EmployeeRunMark& mark) {
  if (!is_plain_employee_id(employee_id)) return fail("invalid employee id: " + std::string(employee_id));
  return replace_file_via_tmp(employee_run_mark_path(employees_dir, employee_id), to_json_text(mark));
}

Status remove_employee_run_mark(const fs::path& employees_dir, std::string_view employee_id) {
  // No mark can have been written under such an id, since write_employee_run_mark refuses it, so
  // there is nothing to remove and this succeeds.
  if (!is_plain_employee_id(employee_id)) return {};
  std::error_code ec;
  // fs::remove sets no error for a file that is not there, which makes a second removal succeed.
  fs::remove(employee_run_mark_path(employees_dir, employee_id), ec);
  if (ec) return fail("removing run mark of " + std::string(employee_id) + ": " + ec.message());
  return {};
}

Result<std::size_t> close_interrupted_employee_runs(const fs::path& employees_dir,
                                                    std::chrono::system_clock::time_point started_before) {
  std::size_t closed = 0;
  std::error_code ec;
  if (!fs::is_directory(employees_dir, ec)) return closed;
  const InboxStore inbox(employees_dir);
  for (fs::directory_iterator it(employees_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string id = it->path().filename().string();
    if (!is_plain_employee_id(id)) continue;
    const fs::path file = employee_run_mark_path(employees_dir, id);
    std::error_code exists_ec;
    // symlink_status does not follow links, so a run.json that is a link is left alone, like a
    // missing one.
    if (!fs::is_regular_file(fs::symlink_status(file, exists_ec)) || exists_ec) continue;
    auto text = read_utf8_file(file);
    // A read failure and a parse failure end up in the same Result, so both take the last branch
    // below and the mark is removed.
    auto mark = text ? from_json_text<EmployeeRunMark>(*text) : Result<EmployeeRunMark>(fail(text.error()));
    // A mark from exactly `started_before` counts as this process's: with 10:00 given, one from
    // 10:00 stays and one from 09:59 is closed.
    if (mark && mark->started_at >= started_before) continue;
    std::error_code record_ec;
    if (mark && !fs::is_regular_file(employees_dir / id / "employee.json", record_ec)) {
      // What is left of a deleted employee gets no report: the mark goes, nothing is created.
      TLOG_INFO(kTarget, "[EmployeeRun] run mark of a deleted employee removed employee_id={}", id);
    } else if (mark) {
      auto entry = append_inbox_entry(inbox, id, InboxEntryKind::Error, mark->employee_name + " 任务失败",
                                      std::string(kInterruptedRunText), std::nullopt, mark->conversation_id,
                                      std::nullopt);
      // The mark stays when its report could not be written: the next start tries again.
      if (!entry) return fail(entry.error());
      ++closed;
      TLOG_WARN(kTarget, "[EmployeeRun] run cut off by the end of the process employee_id={} conversation_id={}", id,
                mark->conversation_id);
    } else {
      TLOG_WARN(kTarget, "[EmployeeRun] unreadable run mark removed employee_id={} error={}", id,
                mark.error().message());
    }
    // Reached only after the report is on disk. If the process ends in between, the mark is still
    // there and the next start reports the run again.
    if (Status removed = remove_employee_run_mark(employees_dir, id); !removed) return fail(removed.error());
  }
  if (ec) return fail("listing " + employees_dir.string() + ": " + ec.message());
  return closed;
}

}  // namespace tarvo::runtime::employee
