// The end of a run and the task-notification wake: a wake starts its resume run through the run start, and
// the run task's end cleans the wake up, reschedules it, or signals a wake that waits for the conversation.
#include <algorithm>

#include <gtest/gtest.h>

#include "common/async/block_on.h"
#include "runs_fixture.h"
#include "runtime/agent/task_notification_wake.h"
#include "web_api/runs/resume_request.h"
#include "web_api/runs/run_slots.h"

namespace tarvo::web_api::runs_test {
namespace {

using namespace std::chrono_literals;
using runtime::agent::WakeState;

// The harness runs with the wake switched on and a clock the tests move by hand, so a wake's delay
// passes only when a test advances it.
class WakeRelease : public ::testing::Test {
 protected:
  void notify(const std::string& session) { h_.notifications()->enqueue("task", "<task-notification>", session, std::nullopt); }
  // Lets the wake's first delay pass; its dispatch then starts the resume run.
  void let_the_wake_start(std::size_t turns_before) {
    // The clock may move only once the wake sleeps on it; time advanced earlier would not count
    // towards a delay that has not begun.
    ASSERT_TRUE(tarvo::test::wait_until([&] { return h_.clock().sleepers() >= 1; })) << "no wake waits";
    h_.clock().advance(400ms);
    ASSERT_TRUE(tarvo::test::wait_until([&] { return h_.turns().count() == turns_before + 1; })) << "no resume run";
  }
  // Polls because the event is recorded by work running beside the test, possibly after the run's
  // status has already changed.
  bool saw(const std::string& event) {
    return tarvo::test::wait_until([&] {
      auto e = h_.wake_events();
      return std::find(e.begin(), e.end(), event) != e.end();
    });
  }
  RunsHarness h_{{.wake = true}};
};

// Each row holds the turn of the wake's own run, inspects the wake while it is running, and then
// lets the turn end. Whether a notification is still queued at that moment decides between cleanup
// and reschedule.
TEST_F(WakeRelease, TheWakesOwnRunEndsWithCleanupOrReschedule) {
  struct Row {
    const char* name;
    bool notification_left;
    const char* event;
  };
  const Row rows[] = {{"nothing left queued", false, "wake_release_cleanup"},
                      {"a notification still queued", true, "wake_release_reschedule"}};
  int n = 0;
  for (const auto& row : rows) {
    // Rows share one harness, so each takes its own conversation, `c0` and then `c1`, and compares
    // against the turn count it starts with.
    const std::string conv = "c" + std::to_string(n++);
    h_.make_conversation(conv);
    (void)h_.turns().hold(conv);
    const auto before = h_.turns().count();
    notify(conv);
    let_the_wake_start(before);
    auto request = h_.turns().requests().back();
    EXPECT_EQ(request.text, "__resume_from_task_notification__") << row.name;
    // The turn can be seen before the wake's entry has moved to `running`, so the state is waited
    // for, not read once.
    ASSERT_TRUE(tarvo::test::wait_until([&] {
      auto e = h_.wake_entry(conv);
      return e && e->state == WakeState::running;
    })) << row.name;
    // The entry names the run by the request's `message_id`, the same id its run record is found
    // under.
    EXPECT_EQ(h_.wake_entry(conv)->run_id, request.message_id) << row.name;
    EXPECT_EQ(h_.record(request.message_id)->at("status"), "running");
    // Must come before `release`: the end of the run looks at the queue, and emptying it later
    // would be too late to get a cleanup.
    if (!row.notification_left) (void)h_.notifications()->take_session(conv);
    h_.turns().release(conv);
    ASSERT_TRUE(h_.wait_status(request.message_id, "succeeded")) << row.name;
    EXPECT_TRUE(saw(row.event)) << row.name;
    auto entry = h_.wake_entry(conv);
    // A rescheduled wake keeps its entry, back in `scheduled` and without the ended run's id; a
    // cleaned-up wake leaves no entry at all.
    if (row.notification_left) {
      ASSERT_TRUE(entry) << row.name;
      EXPECT_EQ(entry->state, WakeState::scheduled);
      EXPECT_FALSE(entry->run_id.has_value());
    } else {
      EXPECT_FALSE(entry) << row.name;
    }
  }
}

TEST_F(WakeRelease, AWakeThatFindsTheConversationBusyRetriesAndAnOrdinaryRunsEndSignalsIt) {
  h_.make_conversation("c1");
  (void)h_.turns().hold("c1");
  auto posted = h_.post_run("c1", {{"content", "hi"}});
  // The ordinary run must have reached its turn before the notification is queued, or the wake
  // might find the conversation free.
  ASSERT_TRUE(tarvo::test::wait_until([&] { return h_.turns().count() == 1; }));
  notify("c1");
  ASSERT_TRUE(tarvo::test::wait_until([&] { return h_.clock().sleepers() >= 1; }));
  h_.clock().advance(400ms);  // the wake tries: the conversation is busy, so it waits again
  ASSERT_TRUE(saw("wake_busy_retry"));
  EXPECT_EQ(h_.wake_entry("c1")->state, WakeState::scheduled);
  EXPECT_EQ(h_.turns().count(), 1u) << "no second run while the first one runs";
  // The ordinary run ends: the scheduled wake is signalled and starts its run without its timer.
  h_.turns().release("c1");
  ASSERT_TRUE(h_.wait_status(posted.at("runId"), "succeeded"));
  // The clock has not moved since the busy retry began, so a second turn can only come from the
  // signal sent at the first run's end.
  ASSERT_TRUE(tarvo::test::wait_until([&] { return h_.turns().count() == 2; })) << "the signalled wake did not start";
  EXPECT_EQ(h_.turns().requests()[1].text, "__resume_from_task_notification__");
}

// No notification is queued here: `resume_lead` is called directly, and the team it is given must
// show up in the resulting request.
TEST_F(WakeRelease, TheLeadResumedFromItsInboxRunsForItsTeam) {
  h_.make_conversation("c1");
  // The function and the weak pointer are parameters, so the coroutine's frame holds its own
  // copies while it is suspended. The weak pointer does not keep the state alive.
  auto resume = [](LeadResumeFn fn, std::weak_ptr<WebApiState> weak) -> async::Task<bool> {
    std::string session = "c1", agent = "lead-1", team = "alpha";
    co_await fn(std::move(weak), std::move(session), std::move(agent), std::move(team));
    co_return true;
  };
  ASSERT_TRUE(h_.server().run(resume(run_slots(*h_.api()).resume_lead, h_.api())));
  ASSERT_TRUE(tarvo::test::wait_until([&] { return h_.turns().count() == 1; })) << "no resume run";
  const runtime::pending::PendingChatRequest request = h_.turns().requests()[0];
  EXPECT_EQ(request.text, "__resume_from_task_notification__");
  EXPECT_EQ(request.team_name, std::optional<std::string>("alpha"));
  ASSERT_TRUE(h_.wait_status(request.message_id, "succeeded"));
}

}  // namespace
}  // namespace tarvo::web_api::runs_test
