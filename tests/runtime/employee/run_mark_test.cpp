// A run that the end of the process cut off leaves its mark; the next start turns each such mark into one
// "error" entry of the employee's inbox, and leaves the marks of its own runs alone.
#include "runtime/employee/run_mark.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "runtime/employee/inbox_store.h"
#include "support/test_home.h"

namespace tarvo::runtime::employee {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(InterruptedFiring, EachCutOffEmployeeRunGetsOneErrorEntryAndItsMarkGoes) {
  testing::TempDir tmp;
  const fs::path employees = tmp.path() / "employees";
  const auto started = std::chrono::system_clock::now();
  for (const char* id : {"e-old", "e-live"}) testing::write_text_file(employees / id / "employee.json", "{}");
  // A mark left in the folder of a deleted employee: it goes without a report.
  fs::create_directories(employees / "e-gone");
  ASSERT_TRUE(
      write_employee_run_mark(employees, "e-gone", EmployeeRunMark{"conv-gone", "旧人", started - 1h}));
  ASSERT_TRUE(write_employee_run_mark(employees, "e-old", EmployeeRunMark{"conv-old", "写手", started - 1h}));
  ASSERT_TRUE(write_employee_run_mark(employees, "e-live", EmployeeRunMark{"conv-live", "分析师", started + 1s}));
  testing::write_text_file(employee_run_mark_path(employees, "e-bad"), "{not json");
  EXPECT_FALSE(write_employee_run_mark(employees, "../x", EmployeeRunMark{"c", "n", started}));

  auto closed = close_interrupted_employee_runs(employees, started);
  ASSERT_TRUE(closed) << closed.error().full_text();
  EXPECT_EQ(*closed, 1u);
  const InboxStore inbox(employees);
  auto entries = inbox.list_entries(std::string("e-old"), 10);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].kind, InboxEntryKind::Error);
  EXPECT_EQ((*entries)[0].title, "写手 任务失败");
  EXPECT_EQ((*entries)[0].summary, std::optional<std::string>(kInterruptedRunText));
  EXPECT_EQ((*entries)[0].conversation_id, std::optional<std::string>("conv-old"));
  EXPECT_FALSE((*entries)[0].read);
  EXPECT_FALSE(fs::exists(employee_run_mark_path(employees, "e-old")));
  EXPECT_FALSE(fs::exists(employee_run_mark_path(employees, "e-bad"))) << "an unreadable mark is dropped";
  EXPECT_TRUE(fs::exists(employee_run_mark_path(employees, "e-live"))) << "a run of this process";
  EXPECT_TRUE(inbox.list_entries(std::string("e-live"), 10)->empty());
  EXPECT_TRUE(inbox.list_entries(std::string("e-bad"), 10)->empty());
  EXPECT_FALSE(fs::exists(employee_run_mark_path(employees, "e-gone")));
  EXPECT_FALSE(fs::exists(inbox_jsonl_path(employees, "e-gone")));

  // Once only: a second start finds nothing more to report.
  EXPECT_EQ(close_interrupted_employee_runs(employees, started).value_or(99), 0u);
  EXPECT_EQ(inbox.list_entries(std::string("e-old"), 10)->size(), 1u);
  // The run that reported removes its own mark; a missing one is no failure.
  EXPECT_TRUE(remove_employee_run_mark(employees, "e-live"));
  EXPECT_TRUE(remove_employee_run_mark(employees, "e-live"));
  EXPECT_FALSE(fs::exists(employee_run_mark_path(employees, "e-live")));
  EXPECT_EQ(close_interrupted_employee_runs(tmp.path() / "none", started).value_or(99), 0u);
}

}  // namespace
}  // namespace tarvo::runtime::employee
