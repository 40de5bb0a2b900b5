// The keep-awake worker: its calls in order on its own thread, its end, and, in the console program, the
// inhibitor child that the settings, sign-in, sign-out and the stop switch.
#include "web_api/settings/power_assertion.h"

#include <signal.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/power.h"
#include "platform/thread_name.h"
#include "support/account_fixture.h"
#include "support/test_home.h"
#include "support/wait.h"
#include "web_api/settings/recording_program.h"
#include "web_api/web_api_program.h"

namespace tarvo::web_api::test {
namespace {

constexpr std::uint32_t kOn = 0x80000001u, kOff = 0x80000000u;

// Every call the worker makes, with the thread it was made on.
class KeepAwakeWorker : public ::testing::Test {
 protected:
  KeepAwakeWorker() {
    platform::set_execution_state_hook([this](std::uint32_t flags) {
      std::lock_guard lock(mutex_);
      calls_.push_back(flags);
      threads_.push_back(platform::current_thread_name());
    });
  }
  ~KeepAwakeWorker() override { platform::set_execution_state_hook(nullptr); }
  std::vector<std::uint32_t> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<std::uint32_t> calls_after(std::size_t n) {
    const bool made = tarvo::test::wait_until([&] { return calls().size() >= n; });
    EXPECT_TRUE(made) << "the worker made " << calls().size() << " of " << n << " calls";
    return calls();
  }

  std::mutex mutex_;
  std::vector<std::uint32_t> calls_;
  std::vector<std::string> threads_;
};

TEST_F(KeepAwakeWorker, CallsFollowTheCommandsInOrder) {
  struct Row {
    const char* what;
    std::vector<bool> sets;
    std::vector<std::uint32_t> calls;  // before the state is dropped
  } rows[] = {
      {"first call off", {false}, {kOff}},
      {"on, on, off", {true, true, false}, {kOn, kOn, kOff}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    {
      std::lock_guard lock(mutex_);
      calls_.clear();
    }
    {
      PowerAssertionState state;
      for (bool on : row.sets) ASSERT_TRUE(power_assertion_worker(state, on));
      EXPECT_EQ(calls_after(row.calls.size()), row.calls);
    }
    // The drop: Shutdown, then the end of the thread, both before it returns.
    auto all = row.calls;
    all.insert(all.end(), {kOff, kOff});
    EXPECT_EQ(calls(), all);
  }
  std::lock_guard lock(mutex_);
  for (const auto& name : threads_) EXPECT_EQ(name, "tarvo-power-assertion");
}

TEST_F(KeepAwakeWorker, DropWhileOnClearsTheRequestTwice) {
  {
    PowerAssertionState state;
    ASSERT_TRUE(power_assertion_worker(state, true));
  }
  EXPECT_EQ(calls(), (std::vector<std::uint32_t>{kOn, kOff, kOff}));
}

TEST_F(KeepAwakeWorker, AGoneWorkerRefusesLaterCalls) {
  PowerAssertionState state;
  ASSERT_TRUE(power_assertion_worker(state, true));
  state.shutdown();
  for (bool on : {true, false}) {
    auto refused = power_assertion_worker(state, on);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "failed to update power assertion: sending on a closed channel");
  }
  EXPECT_EQ(calls(), (std::vector<std::uint32_t>{kOn, kOff, kOff}));
}

// The console program with a recording inhibitor and the loopback account service.
class KeepAwakeProgram {
 public:
  // `stays`: the inhibitor holds until it is killed, as systemd-inhibit does; else it ends at once, as it
  // does with no login manager to ask.
  explicit KeepAwakeProgram(bool stays = true) : inhibitor_{tools_.path(), "inhibit", stays} {
    account_.accept_login("alice", "pw");
  }
  std::unique_ptr<WebApiProgram> start() {
    return std::make_unique<WebApiProgram>(home_.path(), data_.path(), std::nullopt,
                                           std::vector<std::pair<std::string, std::string>>{
                                               {"TARVO_CLOUD_TENANT_URL", account_.base_url()},
                                               {"TARVO_CLOUD_OPS_URL", account_.base_url()},
                                               {"TARVO_INHIBIT_PROGRAM", inhibitor_.path().string()}});
  }
  net::HttpResponse send(WebApiProgram& p, net::HttpMethod method, const std::string& path,
                         std::optional<std::string> body) {
    auto r = net::HttpRequest::make(method, p.url(path));
    if (body) r.json(*body);
    return p.send(std::move(r));
  }
  // The inhibitor of the `n`th start, once it runs.
  int started(std::size_t n) {
    const bool seen = tarvo::test::wait_until([&] { return inhibitor_.starts().size() >= n; });
    EXPECT_TRUE(seen) << "inhibitor start " << n << " not seen";
    if (!seen) return 0;
    const auto start = inhibitor_.starts()[n - 1];
    EXPECT_EQ(start.args, "--what=sleep --who=Tarvo --why=IM --mode=block sleep infinity");
    return start.pid;
  }
  void ended(int pid, const char* by) {
    EXPECT_TRUE(tarvo::test::wait_until([&] { return !RecordingProgram::running(pid); }))
        << "the inhibitor outlived " << by;
  }
  void run();

 private:
  tarvo::test::AccountApiFixture account_;
  tarvo::testing::TempDir home_, data_, tools_;
  RecordingProgram inhibitor_;
};
TEST_F(KeepAwakeWorker, ProgramHoldsTheInhibitorOnlyWhileTheSwitchIsOn) {
  KeepAwakeProgram p;
  p.run();
}

// The program reaps an inhibitor that ended by itself (no zombie child for the rest of its life), and the
// next request for keep-awake starts another.
TEST_F(KeepAwakeWorker, ProgramReapsAnInhibitorThatEndedByItself) {
  KeepAwakeProgram p(false);
  auto program = p.start();
  const char* on = R"({"imChannelKeepAwakeEnabled":true})";
  ASSERT_EQ(p.send(*program, net::HttpMethod::put, "/api/v1/settings", on).status(), 200);
  p.ended(p.started(1), "its own end, unreaped");
  ASSERT_EQ(p.send(*program, net::HttpMethod::put, "/api/v1/settings", on).status(), 200);
  p.ended(p.started(2), "its own end, the second time, unreaped");
}

void KeepAwakeProgram::run() {
  auto program = start();
  ASSERT_EQ(send(*program, net::HttpMethod::put, "/api/v1/settings", R"({"imChannelKeepAwakeEnabled":true})")
                .status(),
            200);
  const int first = started(1);
  EXPECT_TRUE(RecordingProgram::running(first));
  // Saying on again keeps the same inhibitor.
  ASSERT_EQ(send(*program, net::HttpMethod::put, "/api/v1/settings", R"({"imChannelKeepAwakeEnabled":true})")
                .status(),
            200);
  ASSERT_EQ(send(*program, net::HttpMethod::put, "/api/v1/settings", "{}").status(), 200);
  ended(first, "PUT {}");
  EXPECT_EQ(inhibitor_.starts().size(), 1u);

  // A new account's settings ask for keep-awake; signing out ends it.
  auto in = send(*program, net::HttpMethod::post, "/api/v1/account/session",
                 R"({"username":"alice","password":"pw"})");
  ASSERT_EQ(in.status(), 200) << in.text();
  const int second = started(2);
  ASSERT_EQ(send(*program, net::HttpMethod::del, "/api/v1/account/session", std::nullopt).status(), 200);
  ended(second, "sign-out");

  // Signed in again: SIGTERM ends the program and the inhibitor with it.
  ASSERT_EQ(send(*program, net::HttpMethod::post, "/api/v1/account/session",
                 R"({"username":"alice","password":"pw"})")
                .status(),
            200);
  const int third = started(3);
  ::kill(program->pid(), SIGTERM);
  ended(third, "SIGTERM");
}

}  // namespace
}  // namespace tarvo::web_api::test
