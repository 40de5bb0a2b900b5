// The digital employees' readers of outside bytes: employee.json records (also downloaded by cloud
// synchronisation), template snapshots and manifests (downloaded packages and cache files), inbox lines and
// cron texts. Each answers a value or an error for any bytes; a cache name made from any text is one safe
// path segment, and a parsed schedule only holds values of its fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "runtime/employee/cron.h"
#include "runtime/employee/employee_record.h"
#include "runtime/employee/inbox_store.h"
#include "runtime/employee/template_store.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  namespace employee = tarvo::runtime::employee;
  if (auto record = employee::deserialize_EmployeeRecord(text)) {
    (void)employee::employee_record_text(*record);
    (void)employee::employee_record_to_value(*record);
  }
  if (auto snapshot = employee::deserialize_TemplateSnapshot(text))
    (void)employee::template_snapshot_text(*snapshot);
  (void)employee::deserialize_TemplateManifest(text);
  (void)employee::deserialize_InboxEntry(text);

  const std::string segment = employee::safe_path_segment(text);
  if (segment.empty() || segment == "." || segment == ".." ||
      segment.find_first_of("/\\:") != std::string::npos)
    std::abort();

  if (auto schedule = employee::parse_cron_expression(text)) {
    auto within = [](const auto& set, unsigned lo, unsigned hi) {
      return !set.empty() && *set.begin() >= lo && *set.rbegin() <= hi;
    };
    if (!within(schedule->minutes, 0, 59) || !within(schedule->hours, 0, 23) ||
        !within(schedule->days_of_month, 1, 31) || !within(schedule->months, 1, 12) ||
        !within(schedule->days_of_week, 0, 6))
      std::abort();
  }
  return 0;
}
