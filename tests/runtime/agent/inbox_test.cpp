/*
 * Tests agent inboxes, each a bounded channel with a list of put-back items in front of it, and
 * the registry that finds them by session, team and agent. Pushing goes to the channel and waits
 * when it is full; receiving takes put-back items first, then the channel, and waits when both are
 * empty. The operations are coroutines, which the tests either drive to the end from the test
 * thread or spawn as tasks when one is expected to wait.
 */
#include "runtime/agent/inbox.h"

#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/async/block_on.h"
#include "common/async/runtime.h"
#include "common/async/spawn.h"
#include "common/async/task.h"
#include "common/async/timeout.h"
#include "support/checked_runtime.h"
#include "support/wait.h"

namespace tarvo::inbox_test {
namespace {

using namespace runtime;

// The body goes into `content`, where body() reads it back, so tests can compare plain strings.
agent::InboxItem text(const std::string& body) {
  return agent::InboxMessage{agent::InboxSender::teammate("dev"), nlohmann::json{{"type", "text"}, {"content", body}}};
}

// std::get throws if the item holds another alternative, so this is for items made by text().
std::string body(const agent::InboxItem& item) {
  return std::get<agent::InboxMessage>(item).message.at("content").get<std::string>();
}

class AgentInboxes : public ::testing::Test {
 protected:
  // Blocks the test thread until the coroutine finishes and returns its result. An operation that
  // has to wait for a later step of the test must be spawned instead, or the test would hang here.
  template <class T>
  T run(async::Task<T> task) {
    return async::block_on(rt_.executor(), std::move(task));
  }
  // Takes one item, waiting if there is none yet. A receive that yields nothing means the inbox is
  // closed, shown as a marker so it can be compared like a body.
  std::string next(const std::shared_ptr<agent::AgentInbox>& inbox) {
    auto item = run(agent::receive_inbox_message(inbox));
    return item ? body(*item) : "<closed>";
  }
  void SetUp() override { rt_.start(); }
  // Constructed with the fixture but started in SetUp, before any test body uses its executor.
  async::Runtime rt_{test::checked_runtime_options()};
};

TEST_F(AgentInboxes, SenderLabels) {
  EXPECT_EQ(agent::InboxSender::lead().label(), "team-lead");
  EXPECT_EQ(agent::InboxSender::teammate("analyst").label(), "analyst");
  EXPECT_EQ(agent::InboxSender::system().label(), "system");
}

// Put-back items come first, in their order, ahead of older put-backs and of the channel.
TEST_F(AgentInboxes, RequeueOrder) {
  struct Case {
    std::vector<std::string> channel, pending, requeued, expected;
  };
  const std::vector<Case> cases = {
      {{"c1"}, {"m0"}, {"m1", "m2"}, {"m1", "m2", "m0", "c1"}},
      {{"c1", "c2"}, {}, {"m1"}, {"m1", "c1", "c2"}},
      {{}, {"m0", "m9"}, {"m1", "m2"}, {"m1", "m2", "m0", "m9"}},
      {{"c1"}, {}, {}, {"c1"}},
  };
  // `pending` is put back first and `requeued` second. With m0 already put back, returning m1 and
  // m2 gives m1, m2, m0 and then c1 from the channel.
  for (const auto& c : cases) {
    auto inbox = agent::new_agent_inbox();
    for (const auto& m : c.channel) ASSERT_TRUE(run(agent::push_inbox_message(inbox, text(m))));
    std::vector<agent::InboxItem> pending, requeued;
    for (const auto& m : c.pending) pending.push_back(text(m));
    for (const auto& m : c.requeued) requeued.push_back(text(m));
    run(agent::requeue_inbox_messages(inbox, std::move(pending)));
    run(agent::requeue_inbox_messages(inbox, std::move(requeued)));
    std::vector<std::string> got;
    // Receives exactly as many items as expected, since one more would wait forever on an open,
    // empty inbox.
    for (std::size_t i = 0; i < c.expected.size(); ++i) got.push_back(next(inbox));
    EXPECT_EQ(got, c.expected);
  }
}

TEST_F(AgentInboxes, DrainTakesPendingThenChannelWithoutWaiting) {
  auto inbox = agent::new_agent_inbox();
  ASSERT_TRUE(run(agent::push_inbox_message(inbox, text("c1"))));
  std::vector<agent::InboxItem> back;
  back.push_back(text("m1"));
  run(agent::requeue_inbox_messages(inbox, std::move(back)));
  auto drained = run(agent::drain_agent_inbox(inbox));
  ASSERT_EQ(drained.size(), 2u);
  EXPECT_EQ(body(drained[0]), "m1");
  EXPECT_EQ(body(drained[1]), "c1");
  // On an empty inbox drain returns an empty list at once, where a receive would wait.
  EXPECT_TRUE(run(agent::drain_agent_inbox(inbox)).empty());
}

TEST_F(AgentInboxes, The65thPushWaitsUntilOneIsTaken) {
  auto inbox = agent::new_agent_inbox();
  // Fills the channel to its capacity of 64; these pushes complete without a receiver.
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(run(agent::push_inbox_message(inbox, text(std::to_string(i)))));
  std::atomic<bool> done{false};
  // The inbox and flag are passed as parameters because a coroutine copies those into its frame.
  // Captures would live in the lambda object, a temporary that is gone once the statement ends.
  auto pusher = async::spawn(rt_.executor(),
                             [](std::shared_ptr<agent::AgentInbox> in, std::atomic<bool>* d) -> async::Task<void> {
                               auto r = co_await agent::push_inbox_message(in, text("64"));
                               EXPECT_TRUE(r);
                               *d = true;
                             }(inbox, &done));
  // The pusher is parked on the full channel: one run of the executor later it is still not done.
  run([]() -> async::Task<void> { co_return; }());
  EXPECT_FALSE(done.load());
  // Taking the oldest item frees one slot, which lets the waiting push finish; the join below
  // would otherwise never return.
  EXPECT_EQ(next(inbox), "0");
  ASSERT_TRUE(run(pusher.join()));
  EXPECT_TRUE(done.load());
  auto rest = run(agent::drain_agent_inbox(inbox));
  // 65 items went in and one was taken, so 64 remain, with the delayed one last.
  ASSERT_EQ(rest.size(), 64u);
  EXPECT_EQ(body(rest.back()), "64");
}

TEST_F(AgentInboxes, AClosedInboxGivesTheItemBack) {
  auto inbox = agent::new_agent_inbox();
  inbox->close();
  // A push into a closed inbox fails with the item as its error, so the sender still has it and
  // can send it elsewhere.
  auto r = run(agent::push_inbox_message(inbox, text("lost?")));
  ASSERT_FALSE(r);
  EXPECT_EQ(body(r.error()), "lost?");
  // Closed and empty, a receive ends without an item instead of waiting.
  EXPECT_EQ(next(inbox), "<closed>");
}

// A receiver already waiting on the channel sees a put-back item.
TEST_F(AgentInboxes, AWaitingReceiverSeesPutBackItems) {
  auto inbox = agent::new_agent_inbox();
  std::string got;
  std::atomic<bool> done{false};
  auto receiver = async::spawn(
      rt_.executor(),
      [](std::shared_ptr<agent::AgentInbox> in, std::string* g, std::atomic<bool>* d) -> async::Task<void> {
        auto item = co_await agent::receive_inbox_message(in);
        *g = item ? body(*item) : "<closed>";
        *d = true;
      }(inbox, &got, &done));
  // Gives the receiver a turn on the executor, so that it can reach its wait before the item is
  // put back.
  run([]() -> async::Task<void> { co_return; }());
  std::vector<agent::InboxItem> back;
  back.push_back(text("again"));
  run(agent::requeue_inbox_messages(inbox, std::move(back)));
  // The join comes before `got` is read, so the task has finished writing that plain string.
  ASSERT_TRUE(run(receiver.join()));
  EXPECT_EQ(got, "again");
}

// Abandoning a waiting receive loses nothing: the next receive gets the item.
TEST_F(AgentInboxes, AnAbandonedReceiveLosesNothing) {
  auto inbox = agent::new_agent_inbox();
  auto receiver = async::spawn(rt_.executor(), [](std::shared_ptr<agent::AgentInbox> in) -> async::Task<void> {
    (void)co_await agent::receive_inbox_message(in);
    // The task is aborted while it waits, so reaching this line would mean it had consumed an
    // item.
    ADD_FAILURE() << "the abandoned receive got an item";
  }(inbox));
  run([]() -> async::Task<void> { co_return; }());
  // Joining after the abort makes sure the task has ended before the push, so it can't compete for
  // the item.
  receiver.abort();
  (void)run(receiver.join());
  ASSERT_TRUE(run(agent::push_inbox_message(inbox, text("kept"))));
  EXPECT_EQ(next(inbox), "kept");
}

TEST_F(AgentInboxes, ManySendersLoseNothingAndKeepTheirOrder) {
  auto inbox = agent::new_agent_inbox();
  // 8 senders with 50 items each make 400, far beyond the 64 slots, so senders have to wait for
  // the receiver along the way.
  constexpr int kSenders = 8, kEach = 50;
  std::vector<async::TaskHandle> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.push_back(
        async::spawn(rt_.executor(), [](std::shared_ptr<agent::AgentInbox> in, int s) -> async::Task<void> {
          for (int i = 0; i < kEach; ++i) {
            auto r = co_await agent::push_inbox_message(in, text(std::to_string(s) + ":" + std::to_string(i)));
            EXPECT_TRUE(r);
          }
        }(inbox, s)));
  }
  // Last index seen per sender, starting at -1 so that the first one expected is 0.
  std::vector<int> last(kSenders, -1);
  for (int n = 0; n < kSenders * kEach; ++n) {
    std::string b = next(inbox);
    auto colon = b.find(':');
    int s = std::stoi(b.substr(0, colon)), i = std::stoi(b.substr(colon + 1));
    // Items of different senders may interleave, but within one sender each index must follow the
    // previous, which reveals a lost, repeated or reordered item.
    EXPECT_EQ(i, last[s] + 1) << "sender " << s;
    last[s] = i;
  }
  // Joined after the receiving loop: joined earlier, senders stuck on a full channel would never
  // finish.
  for (auto& t : senders) ASSERT_TRUE(run(t.join()));
}

TEST_F(AgentInboxes, RegistryReplacesButEarlierHoldersStillDeliver) {
  agent::InboxRegistry registry;
  auto first = agent::new_agent_inbox();
  run(registry.register_agent_inbox("s1", "alpha", "a1", first));
  auto held = run(registry.get_agent_inbox("s1", "alpha", "a1"));
  ASSERT_TRUE(held);
  auto second = agent::new_agent_inbox();
  run(registry.register_agent_inbox("s1", "alpha", "a1", second));
  auto now = run(registry.get_agent_inbox("s1", "alpha", "a1"));
  ASSERT_TRUE(now);
  // Compares addresses, because two empty inboxes can't be told apart by content.
  EXPECT_EQ(now->get(), second.get());
  // A holder of the replaced inbox still delivers to it, and nothing is forwarded to the new one.
  ASSERT_TRUE(run(agent::push_inbox_message(*held, text("to-first"))));
  EXPECT_EQ(next(first), "to-first");
  EXPECT_TRUE(run(agent::drain_agent_inbox(second)).empty());

  // Session, team and agent must all match; each of these lookups differs from the registered key
  // in one part.
  EXPECT_EQ(run(registry.get_agent_inbox("s1", "alpha", "nobody")), std::nullopt);
  EXPECT_EQ(run(registry.get_agent_inbox("s1", "beta", "a1")), std::nullopt);
  EXPECT_EQ(run(registry.get_agent_inbox("s2", "alpha", "a1")), std::nullopt);
  run(registry.remove_team_inboxes("s1", "alpha"));
  EXPECT_EQ(run(registry.get_agent_inbox("s1", "alpha", "a1")), std::nullopt);
  // Removing the team takes the inbox out of the registry but doesn't close it, so a push through
  // a pointer obtained earlier still succeeds.
  ASSERT_TRUE(run(agent::push_inbox_message(*now, text("still works"))));
}

}  // namespace
}  // namespace tarvo::inbox_test
