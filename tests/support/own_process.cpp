#include "support/own_process.h"

#include <string>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "support/test_home.h"

namespace tarvo::testing {

bool ran_in_a_process_of_its_own() {
  const ::testing::UnitTest* unit = ::testing::UnitTest::GetInstance();
  if (unit->test_to_run_count() <= 1) return false;
  const ::testing::TestInfo* test = unit->current_test_info();
  const std::string name = std::string(test->test_suite_name()) + "." + test->name();
  // The new run makes its own HOME and TARVO_HOME, as a run of the program by itself does.
  auto run = platform::Command("/proc/self/exe")
                 .arg("--gtest_filter=" + name)
                 .env_remove(program_home_variable())
                 .output();
  if (!run) {
    ADD_FAILURE() << "cannot run " << name << " alone: " << run.error().full_text();
  } else {
    EXPECT_TRUE(run->status.success()) << name << " failed when run alone:\n" << run->out << run->err;
  }
  return true;
}

}  // namespace tarvo::testing
