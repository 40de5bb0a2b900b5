// A sign-in while another account is signed in first ends that account's session as its sign-out would:
// the minute's pass of alice's employees, in the middle of one of her many due employees' dispatch (its
// lease request held by the cloud), goes on with her account only. Bob's folder gets none of her
// conversations, prompts or duty texts, nothing of hers goes to the cloud under his key, and the fire times
// the switch cut off are not spent: they are put back and run at her next sign-in.
#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../two_account_server.h"
#include "common/async/task.h"
#include "runtime/employee/employee_record.h"
#include "runtime/employee/runner.h"
#include "runtime/employee/store.h"
#include "support/test_home.h"
#include "support/wait.h"
#include "web_api/api_core.h"
#include "web_api/employees/employee_dispatch.h"
#include "web_api/host_services.h"

namespace tarvo::web_api::employee_test {
namespace {

namespace fs = std::filesystem;
namespace employee = runtime::employee;
using namespace std::chrono_literals;
using test::kAlice;
using test::kBob;

constexpr int kEmployees = 12;
constexpr int kHeldAt = 5;
constexpr const char* kHerMark = "甲的员工";

class SignInOverAnother : public tarvo::testing::FreshHomeTest {};

std::string employee_id(int n) { return "emp-alice-" + std::to_string(n); }

std::size_t folders_in(const fs::path& dir) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    if (it->is_directory()) ++n;
  return n;
}

std::vector<std::string> files_holding(const fs::path& dir, const std::string& text) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file() && tarvo::testing::read_text_file(it->path()).find(text) != std::string::npos)
      out.push_back(it->path().string());
  return out;
}

TEST_F(SignInOverAnother, HerEmployeesCronPassCutByHisSignInLeavesHimNothingAndHerFireTimesUnspent) {
  test::TwoAccountServer s(root());
  const fs::path employees_dir = s.user_root() / "employees";
  const std::chrono::system_clock::time_point due_at =
      std::chrono::floor<std::chrono::minutes>(std::chrono::system_clock::now()) - 2min;
  for (int n = 0; n < kEmployees; ++n) {
    employee::EmployeeRecord record;
    record.id = employee_id(n);
    record.name = std::string(kHerMark) + std::to_string(n);
    record.role = "写手";
    record.description = std::string(kHerMark) + "的职责：每天写日报 " + std::to_string(n);
    record.avatar = "a.png";
    record.cron = "* * * * *";
    record.timezone = "UTC";
    record.created_at = due_at - 1h;
    record.updated_at = due_at - 1h;
    record.next_run_at = employee::Instant(due_at);
    ASSERT_TRUE(employee::write_employee_record(employees_dir, record));
  }
  auto leases = std::make_shared<test::HeldLeases>(kHeldAt);
  host_services(*s.api_).execution_leases = leases;
  const std::vector<std::string> her_keys = s.cloud_->account().issued_session_keys();

  employee::EmployeeScheduler scheduler(core(*s.api_).user_storage, make_employee_dispatcher(s.api_));
  auto one_pass = [&scheduler]() -> async::Task<int> {
    co_await scheduler.run_pass();
    co_return 0;
  };
  std::thread pass([&] { s.server_->run(one_pass()); });
  const bool reached = tarvo::test::wait_until([&] { return leases->reached.load(); }, 60s);
  if (reached) s.sign_in_bob();
  leases->let_go();
  pass.join();
  ASSERT_TRUE(reached) << "the pass never reached its dispatch number " << kHeldAt;

  // Nothing of hers in his folder, his list or under his key.
  const fs::path bob_root = s.root_of(kBob);
  ASSERT_TRUE(fs::is_directory(bob_root));
  EXPECT_EQ(folders_in(bob_root / "conversations"), 0u);
  EXPECT_EQ(files_holding(bob_root, kHerMark), std::vector<std::string>{});
  for (const auto& request : s.cloud_->gateway_requests()) {
    const std::string bearer = request.headers.get("authorization").value_or("");
    bool hers = false;
    for (const auto& key : her_keys) hers = hers || (!key.empty() && bearer.ends_with(key));
    if (!hers) {
      EXPECT_EQ(request.body.find(kHerMark), std::string::npos) << "sent under " << bearer;
    }
  }

  // Her employees: the ones dispatched before the switch ran as hers; every other claimed fire time was put
  // back as it was.
  const employee::EmployeeStore store(employees_dir, fs::path());
  int ran = 0;
  for (int n = 0; n < kEmployees; ++n) {
    SCOPED_TRACE(employee_id(n));
    auto record = employee::load_employee(store, employee_id(n));
    ASSERT_TRUE(record) << record.error().full_text();
    if (record->last_run_at) {
      ++ran;
      continue;
    }
    ASSERT_TRUE(record->next_run_at.has_value());
    EXPECT_EQ(record->next_run_at->at, due_at) << "a fire time the switch cut off is not spent";
  }
  EXPECT_EQ(ran, kHeldAt - 1);
  EXPECT_EQ(folders_in(s.root_of(kAlice) / "conversations"), static_cast<std::size_t>(kHeldAt - 1))
      << "each run that began is in her folder";
}

}  // namespace
}  // namespace tarvo::web_api::employee_test
