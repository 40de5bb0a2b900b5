/*
 * Checks the bookkeeping that decides whether a message for a lead agent must start a turn or just
 * leave a mark for the turn already running. On a lead that is not running, enqueue moves it to
 * Running, fires the wake function and answers true; on a running lead it sets a pending flag and
 * answers false, and the next mark_idle hands that flag back. The fixture drives these coroutines
 * from the test thread, collects wakes in a locked log and reads diagnostics from the metrics
 * file. The final test instead races senders against turn ends on a threaded runtime.
 */
#include "runtime/agent/lead_idle.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/async/block_on.h"
#include "common/async/runtime.h"
#include "common/async/spawn.h"
#include "common/async/task.h"
#include "storage/tarvo_home.h"
#include "support/checked_runtime.h"
#include "support/test_home.h"
#include "support/wait.h"

namespace tarvo::runtime::agent {
namespace {

const SessionAgentKey kLead{"c1", "lead-1"};

struct WakeLog {
  std::mutex mutex;
  std::vector<std::string> calls;
  void add(std::string s, std::string a, std::string t) {
    std::lock_guard lock(mutex);
    calls.push_back(s + "/" + a + "/" + t);
  }
  std::size_t size() {
    std::lock_guard lock(mutex);
    return calls.size();
  }
};

class LeadIdleSupervisorTest : public ::testing::Test {
 protected:
  // Blocks the test thread until the task has its result, so consecutive calls happen strictly in
  // the order written.
  template <class T>
  T run(async::Task<T> task) {
    return async::block_on(rt_.executor(), std::move(task));
  }
  void install() {
    supervisor_.set_wake_fn([this](std::string s, std::string a, std::string t) { wakes_.add(s, a, t); });
  }
  std::vector<nlohmann::json> diagnostics() {
    std::vector<nlohmann::json> out;
    const auto path = storage::registered_data_home_dir() / "logs" / "metrics.jsonl";
    if (!std::filesystem::exists(path)) return out;
    std::string text = testing::read_text_file(path);
    std::size_t start = 0;
    while (start < text.size()) {
      // Without a further newline, end is npos and end - start is at least the rest of the text;
      // substr cuts it down and the check below leaves the loop. After a closing newline start
      // equals the size, so no empty line reaches parse, which would throw.
      auto end = text.find('\n', start);
      out.push_back(nlohmann::json::parse(text.substr(start, end - start)));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return out;
  }
  void SetUp() override {
    rt_.start();
    storage::register_data_home_dir(testing::program_test_home().tarvo_home());
  }
  async::Runtime rt_{test::checked_runtime_options()};
  LeadIdleSupervisor supervisor_;
  WakeLog wakes_;
};

}  // namespace
}  // namespace tarvo::runtime::agent

namespace tarvo::lead_idle_test {
using LeadIdleSupervisor = runtime::agent::LeadIdleSupervisorTest;
using runtime::agent::kLead;
using runtime::agent::LeadState;
using runtime::agent::SessionAgentKey;
using runtime::agent::WakeLog;

// The table of the supervisor: each row starts from a state made by its setup and checks the answer, the
// state after, the pending flag after and the wake calls.
TEST_F(LeadIdleSupervisor, Transitions) {
  struct Case {
    const char* name;
    std::function<async::Task<void>(runtime::agent::LeadIdleSupervisor&)> setup;
    bool enqueue_answer;
    std::size_t wakes;
  };
  auto nothing = [](runtime::agent::LeadIdleSupervisor&) -> async::Task<void> { co_return; };
  auto idle = [](runtime::agent::LeadIdleSupervisor& s) -> async::Task<void> {
    (void)co_await s.mark_idle(kLead);
  };
  auto remote = [](runtime::agent::LeadIdleSupervisor& s) -> async::Task<void> {
    (void)co_await s.mark_idle(kLead, LeadState::ForegroundRemote);
  };
  auto running = [](runtime::agent::LeadIdleSupervisor& s) -> async::Task<void> {
    co_await s.mark_running(kLead);
  };
  const std::vector<Case> cases = {
      {"never seen", nothing, true, 1},
      {"idle", idle, true, 1},
      {"foreground remote", remote, true, 1},
      {"running", running, false, 0},
  };
  for (const auto& c : cases) {
    // The alias gives the fixture the name LeadIdleSupervisor, so the class under test needs its
    // qualified name here. A new one per row keeps a lead's state from carrying over.
    runtime::agent::LeadIdleSupervisor s;
    WakeLog log;
    s.set_wake_fn([&log](std::string a, std::string b, std::string t) { log.add(a, b, t); });
    run(c.setup(s));
    EXPECT_EQ(run(s.enqueue("alpha", kLead)), c.enqueue_answer) << c.name;
    auto [state, pending] = run(s.inspect(kLead));
    EXPECT_EQ(state, LeadState::Running) << c.name;
    // The flag is the opposite of the answer: a true answer has started a turn and leaves nothing
    // pending, a false one leaves the mark for the running turn.
    EXPECT_EQ(pending, !c.enqueue_answer) << c.name;
    ASSERT_EQ(log.size(), c.wakes) << c.name;
    if (c.wakes) { EXPECT_EQ(log.calls[0], "c1/lead-1/alpha") << c.name; }
  }
}

TEST_F(LeadIdleSupervisor, PendingIsAnsweredOncePerBatch) {
  install();
  EXPECT_TRUE(run(supervisor_.enqueue("alpha", kLead)));
  EXPECT_FALSE(run(supervisor_.enqueue("alpha", kLead)));
  EXPECT_FALSE(run(supervisor_.enqueue("alpha", kLead)));
  EXPECT_EQ(wakes_.size(), 1u) << "one wake for two enqueues in a row";
  // The unanswered enqueues collapse into one flag. This mark_idle returns true and leaves
  // IdleWithPending; the next finds the flag spent, returns false and settles on Idle. A caller
  // that gets true must act on it, as it is not told again.
  EXPECT_TRUE(run(supervisor_.mark_idle(kLead)));
  EXPECT_EQ(run(supervisor_.inspect(kLead)).first, LeadState::IdleWithPending);
  EXPECT_FALSE(run(supervisor_.mark_idle(kLead)));
  EXPECT_EQ(run(supervisor_.inspect(kLead)).first, LeadState::Idle);

  // mark_running throws a pending flag away.
  run(supervisor_.mark_running(kLead));
  EXPECT_FALSE(run(supervisor_.enqueue("alpha", kLead)));
  run(supervisor_.mark_running(kLead));
  EXPECT_FALSE(run(supervisor_.mark_idle(kLead)));
  // A never-seen lead is idle and not pending.
  SessionAgentKey other{"c2", "lead-1"};
  EXPECT_FALSE(run(supervisor_.mark_idle(other)));
  EXPECT_EQ(run(supervisor_.inspect(other)).first, LeadState::Idle);
}

TEST_F(LeadIdleSupervisor, DiagnosticsSayWhatHappened) {
  const auto before = diagnostics().size();
  EXPECT_TRUE(run(supervisor_.enqueue("alpha", kLead)));  // no wake function yet
  install();
  // The function installed first stays. This one has to be ignored, and fails the test if a wake
  // reaches it.
  supervisor_.set_wake_fn(
      [](std::string, std::string, std::string) { ADD_FAILURE() << "second wake fn used"; });
  run(supervisor_.mark_idle(kLead, LeadState::ForegroundRemote));
  EXPECT_TRUE(run(supervisor_.enqueue("alpha", kLead)));
  EXPECT_FALSE(run(supervisor_.enqueue("alpha", kLead)));
  EXPECT_TRUE(run(supervisor_.mark_idle(kLead)));
  run(supervisor_.mark_running(kLead));
  auto all = diagnostics();
  ASSERT_EQ(all.size(), before + 6);
  std::vector<nlohmann::json> got(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  // nlohmann::json sorts object keys, so dump gives these texts whatever order the payload was
  // built in. ForegroundRemote is reported as idle too, and wake_fn_fired is absent when the lead
  // was already running.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"agent.lead_idle.enqueue", R"({"team":"alpha","transition":"idle_to_running","wake_fn_fired":false})"},
      {"agent.lead_idle.mark_idle", R"({"pending":false,"state":"idle"})"},
      {"agent.lead_idle.enqueue", R"({"team":"alpha","transition":"idle_to_running","wake_fn_fired":true})"},
      {"agent.lead_idle.enqueue", R"({"team":"alpha","transition":"already_running_pending_recorded"})"},
      {"agent.lead_idle.mark_idle", R"({"pending":true,"state":"idle"})"},
      {"agent.lead_idle.mark_running", R"({"state":"running"})"},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(got[i]["event"], expected[i].first) << i;
    EXPECT_EQ(got[i]["payload"].dump(), expected[i].second) << i;
    EXPECT_EQ(got[i]["conversationId"], "c1") << i;
    EXPECT_EQ(got[i]["agentId"], "lead-1") << i;
  }
  EXPECT_EQ(wakes_.size(), 1u);
}

// A lead modelled as its inbox count and its turns: a wake starts a turn; a turn takes what is queued,
// marks the lead idle and, told that messages arrived meanwhile, runs again. With senders and turn ends
// racing on several threads, every message must be taken by some turn.
struct ModelLead {
  runtime::agent::LeadIdleSupervisor supervisor;
  async::Executor executor;
  std::atomic<int> queued{0}, taken{0}, live_turns{0}, wakes{0};
};

async::Task<void> lead_turn(ModelLead* lead) {
  for (;;) {
    // A message queued after this exchange is followed by an enqueue that either sets the flag for
    // a mark_idle to report or, if the lead is idle by then, wakes a new turn.
    lead->taken += lead->queued.exchange(0);
    const bool again = co_await lead->supervisor.mark_idle(kLead);
    if (!again) break;
    co_await lead->supervisor.mark_running(kLead);
  }
  --lead->live_turns;
}

TEST_F(LeadIdleSupervisor, EveryMessageEndsWithAWakeOrATrueIdleAnswer) {
  constexpr int kPairs = 1000;
  async::Runtime rt(async::Runtime::Options{4, 1});
  rt.start();
  ModelLead lead;
  lead.executor = rt.executor();
  lead.supervisor.set_wake_fn([&lead](std::string, std::string, std::string) {
    ++lead.wakes;
    // Counted before the spawn, so live_turns cannot read zero while a turn is still waiting to
    // start.
    ++lead.live_turns;
    async::spawn(lead.executor, lead_turn(&lead));
  });
  std::vector<async::TaskHandle> senders;
  for (int i = 0; i < kPairs; ++i) {
    // The lambda object is gone after this statement while its coroutine may still run, so it
    // captures nothing and gets the model as a pointer copied into the coroutine frame.
    senders.push_back(async::spawn(rt.executor(), [](ModelLead* l) -> async::Task<void> {
      // Queue first, then enqueue: the other way round, a woken turn could find nothing and end
      // before the message is there.
      ++l->queued;
      (void)co_await l->supervisor.enqueue("alpha", kLead);
    }(&lead)));
    // A turn end that nobody woke for: the lead's own turns also end while messages arrive.
    senders.push_back(async::spawn(rt.executor(), [](ModelLead* l) -> async::Task<void> {
      const bool pending = co_await l->supervisor.mark_idle(kLead);
      // A true answer is given once, so this task has to run the turn itself; otherwise the
      // pending messages could stay untaken.
      if (pending) {
        ++l->live_turns;
        co_await l->supervisor.mark_running(kLead);
        co_await lead_turn(l);
      }
    }(&lead)));
  }
  // Turns run inside a sender end with its join, so just those spawned by the wake function can
  // still be going. The wait below needs both conditions: everything taken, and no turn left that
  // uses the local model.
  for (auto& t : senders) ASSERT_TRUE(async::block_on(rt.executor(), t.join()));
  ASSERT_TRUE(test::wait_until([&] { return lead.live_turns.load() == 0 && lead.taken.load() == kPairs; }))
      << "taken " << lead.taken.load() << " of " << kPairs << ", turns still running "
      << lead.live_turns.load();
  EXPECT_GE(lead.wakes.load(), 1);
  rt.stop();
}

}  // namespace tarvo::lead_idle_test
