/*
 * Exercises the registry that holds at most one run per conversation, from admission through
 * suspension, cancellation and replacement to finishing. Tests call the free functions, which take
 * the registry's lock themselves, and use lock_run_registry to look at entries or to put them into
 * states directly. A guard therefore has to be gone before the next registry function is called on
 * the same thread. The admission table feeds one checker that builds the prior state, admits a new
 * run and compares the result, the entry, the old run's cancel signal and the log.
 */
#include "runtime/run/run_registry.h"

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace tarvo::runtime {
namespace {

// A holder that failed half-way leaves the registry poisoned; the next operation takes the state over
// as it was left, with one warning, instead of refusing.
TEST(RunRegistryLock, PoisonedMutexIsRecoveredWithAWarningAndTheStateKept) {
  // Captures the records of this log target only; the single warning counted at the end is looked
  // for there.
  tarvo::testing::ProcessLog log("app_lib::runtime::run_registry");
  run::RuntimeRunRegistry registry;
  try {
    // The guard is destroyed while the exception unwinds, and that is what poisons the mutex;
    // leaving the block normally would not.
    auto guard = run::lock_run_registry(registry);
    (*guard)["conv-1"].run_id = "run-half-written";
    throw std::runtime_error("failed while holding the registry");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(registry.mutex().is_poisoned());

  {
    // Taking the lock is what recovers the state and clears the poison. The block releases the
    // guard again, because finish_conversation_run below needs the lock.
    auto guard = run::lock_run_registry(registry);
    EXPECT_EQ(guard->at("conv-1").run_id, "run-half-written");
  }
  EXPECT_FALSE(registry.mutex().is_poisoned());
  auto done = run::finish_conversation_run(registry, "conv-1", "run-half-written");
  EXPECT_TRUE(done.has_value()) << "operations go on after the recovery";

  auto records = log.records();
  // Two more lock operations followed the recovery, yet there is one record: the warning belongs
  // to the recovery, not to each later use.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, logging::Level::warn);
  EXPECT_EQ(records[0].message, "RuntimeRunRegistry mutex poisoned; recovering state");
}

}  // namespace
}  // namespace tarvo::runtime

namespace tarvo::runtime {
namespace {

constexpr const char* kBusyText = "This conversation is already processing.";
constexpr const char* kLimitText = "Maximum concurrent conversations reached (99). Please wait.";

// CancelledActive is a run whose cancel signal was sent but whose state is still Active;
// cancelling alone neither removes an entry nor changes its state.
enum class Prior { None, Active, CancelledActive, Suspended };

// Brings a conversation into the wanted state by a real admission followed by direct edits, so it
// needs a free slot even for a run that ends up suspended. The parameter run does not hide the
// namespace, as a name before :: is looked up among namespaces and types only. A failed ASSERT
// leaves just this function, not the calling test.
void put(run::RuntimeRunRegistry& registry, const std::string& conv, const std::string& run, Prior prior) {
  if (prior == Prior::None) return;
  ASSERT_TRUE(run::begin_conversation_run(registry, conv, run));
  auto guard = run::lock_run_registry(registry);
  run::RunEntry& entry = guard->at(conv);
  if (prior == Prior::CancelledActive) entry.cancel.send(true);
  if (prior == Prior::Suspended) {
    entry.state = run::RunState::SuspendedForHuman;
    entry.suspension_reason = "waiting for an answer";
  }
}

// Fills the registry with `active` active runs and `suspended` suspended runs of other conversations.
void fill(run::RuntimeRunRegistry& registry, int active, int suspended) {
  // Suspended runs are added one at a time after the active ones, each holding a slot only until
  // it is suspended. With 98 active, every one of the seven passes briefly as the 99th.
  for (int i = 0; i < active; ++i) put(registry, "other-a" + std::to_string(i), "r", Prior::Active);
  for (int i = 0; i < suspended; ++i) put(registry, "other-s" + std::to_string(i), "r", Prior::Suspended);
}

struct AdmissionCase {
  const char* name;
  int other_active;
  int other_suspended;
  Prior prior;  // the conversation's own earlier run
  std::optional<const char*> refusal;
  bool old_signal_cancelled;  // what the earlier run's watchers see afterwards
  bool old_entry_left;        // whether the earlier entry is still the conversation's
};

// Runs one row against a fresh registry. The order matters: the conversation's own run goes in
// first, since with 99 others active it would be refused.
void check_admission(const AdmissionCase& c) {
  SCOPED_TRACE(c.name);
  tarvo::testing::ProcessLog log("app_lib::runtime::run_registry");
  run::RuntimeRunRegistry registry;
  put(registry, "conv", "old-run", c.prior);
  fill(registry, c.other_active, c.other_suspended);
  std::optional<async::CancelSignalReceiver> old_rx;
  // Subscribes before the admission, because a replacement drops the old entry and its sender
  // could no longer be reached through the registry.
  if (c.prior != Prior::None) old_rx = run::lock_run_registry(registry)->at("conv").cancel.subscribe();
  // Drops whatever the setup logged, so that the messages checked below come from the one
  // admission under test.
  log.clear();

  Status admitted = run::begin_conversation_run(registry, "conv", std::string("new-run"));

  if (c.refusal) {
    ASSERT_FALSE(admitted);
    EXPECT_EQ(admitted.error().message(), *c.refusal);
  } else {
    ASSERT_TRUE(admitted) << admitted.error().message();
  }
  // Held to the end of the function, so everything below reads the registry through this guard and
  // calls nothing that would lock it again.
  auto guard = run::lock_run_registry(registry);
  auto it = guard->find("conv");
  if (c.old_entry_left) {
    ASSERT_NE(it, guard->end());
    EXPECT_EQ(it->second.run_id, "old-run");
  } else if (!c.refusal) {
    ASSERT_NE(it, guard->end());
    EXPECT_EQ(it->second.run_id, "new-run");
    EXPECT_EQ(it->second.state, run::RunState::Active);
    EXPECT_FALSE(it->second.cancel_requested());
    ASSERT_TRUE(it->second.task_id);
    EXPECT_EQ(it->second.task_id->rfind("pre-", 0), 0u);
    // The prefix "pre-" has four characters and is followed by 36 more.
    EXPECT_EQ(it->second.task_id->size(), 4u + 36u);
    EXPECT_TRUE(it->second.task_started_at);
  } else {
    // The old entry is already gone and the new one was refused, so the conversation is left with
    // no entry at all.
    EXPECT_EQ(it, guard->end()) << "a replacement is not undone by the limit";
  }
  if (old_rx) {
    EXPECT_EQ(old_rx->current(), c.old_signal_cancelled);
  }

  std::size_t active = 0;
  // The comparison adds 1 for an active entry and 0 for a suspended one. The limit has to hold
  // after a refusal as well as after an admission.
  for (const auto& [id, entry] : *guard) active += entry.state == run::RunState::Active;
  EXPECT_LE(active, run::kMaxConcurrentConversations);

  auto messages = log.messages_with("RuntimeRunRegistry replacing");
  if (c.prior == Prior::CancelledActive)
    EXPECT_EQ(messages, std::vector<std::string>{"RuntimeRunRegistry replacing cancelled stale run: "
                                                 "session_id=conv, old_run_id=old-run, new_run_id=new-run"});
  else if (c.prior == Prior::Suspended)
    EXPECT_EQ(messages, std::vector<std::string>{"RuntimeRunRegistry replacing suspended run with new turn: "
                                                 "session_id=conv, old_run_id=old-run, new_run_id=new-run"});
  else
    EXPECT_TRUE(messages.empty());
}

TEST(RunAdmission, AdmitsRefusesAndReplacesAsTheRegistryStateSays) {
  // The rows with 98 and 99 others pin the order of the steps. A stale cancelled run beside 98
  // active ones makes 99, yet it is replaced, because its own slot is freed before the count. A
  // suspended run beside 99 active ones is cancelled and removed first, and only then does the
  // limit refuse the newcomer.
  const AdmissionCase cases[] = {
      {"FirstRun", 0, 0, Prior::None, std::nullopt, false, false},
      {"ActiveRunRefuses", 0, 0, Prior::Active, kBusyText, false, true},
      {"CancelledRunReplaced", 0, 0, Prior::CancelledActive, std::nullopt, true, false},
      {"SuspendedRunCancelledAndReplaced", 0, 0, Prior::Suspended, std::nullopt, true, false},
      {"NinetyEightActiveAdmitOne", 98, 0, Prior::None, std::nullopt, false, false},
      {"NinetyNineActiveRefuse", 99, 0, Prior::None, kLimitText, false, false},
      {"SuspendedOthersDoNotCount", 98, 7, Prior::None, std::nullopt, false, false},
      {"StaleCancelledNinetyNinthReplaced", 98, 0, Prior::CancelledActive, std::nullopt, true, false},
      {"SuspendedReplacedThenLimitRefuses", 99, 0, Prior::Suspended, kLimitText, true, false},
  };
  for (const auto& c : cases) check_admission(c);
}

TEST(RunAdmission, CancelledActiveRunsOfOtherConversationsCount) {
  run::RuntimeRunRegistry registry;
  // All 99 have been told to stop but are still in state Active, so they keep their slots until
  // they finish or are replaced by their own conversation.
  for (int i = 0; i < 99; ++i) put(registry, "c" + std::to_string(i), "r", Prior::CancelledActive);
  auto refused = run::begin_conversation_run(registry, "new", std::string("r"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), kLimitText);
}

TEST(RunAdmission, FinishRemovesOnlyTheEntryOfTheSameRunAndNeverCancels) {
  tarvo::testing::ProcessLog log("app_lib::runtime::run_registry");
  run::RuntimeRunRegistry registry;
  put(registry, "active", "r1", Prior::Active);
  put(registry, "suspended", "r2", Prior::Suspended);
  auto rx = run::lock_run_registry(registry)->at("active").cancel.subscribe();

  // Run ids are compared exactly: a trailing space or another letter case matches nothing, and the
  // entry stays.
  EXPECT_FALSE(run::finish_conversation_run(registry, "active", "r1 "));
  EXPECT_FALSE(run::finish_conversation_run(registry, "active", "R1"));
  EXPECT_FALSE(run::finish_conversation_run(registry, "unknown", "r1"));
  EXPECT_EQ(run::lock_run_registry(registry)->size(), 2u);

  auto removed = run::finish_conversation_run(registry, "active", "r1");
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->run_id, "r1");
  EXPECT_FALSE(rx.current()) << "finishing is not cancelling";
  // A suspended run is finished the same way as an active one; the state plays no part in the
  // match.
  auto suspended = run::finish_conversation_run(registry, "suspended", "r2");
  ASSERT_TRUE(suspended);
  EXPECT_TRUE(run::lock_run_registry(registry)->empty());
  EXPECT_TRUE(log.records().empty());
}

TEST(RunAdmission, FinishOldRunFinishingAfterItsReplacementRemovesNothing) {
  run::RuntimeRunRegistry registry;
  put(registry, "conv", "old", Prior::CancelledActive);
  ASSERT_TRUE(run::begin_conversation_run(registry, "conv", std::string("new")));
  // The late finish of the replaced run names the right conversation but the wrong run id;
  // matching on the conversation alone would remove the new run.
  EXPECT_FALSE(run::finish_conversation_run(registry, "conv", "old"));
  EXPECT_EQ(run::lock_run_registry(registry)->at("conv").run_id, "new");
}

TEST(RunAdmission, EachAdmissionGetsItsOwnPreTaskId) {
  run::RuntimeRunRegistry registry;
  // Both runs share the id "r", so the difference between the task ids cannot come from the run
  // id.
  ASSERT_TRUE(run::begin_conversation_run(registry, "a", std::string("r")));
  ASSERT_TRUE(run::begin_conversation_run(registry, "b", std::string("r")));
  auto guard = run::lock_run_registry(registry);
  EXPECT_NE(*guard->at("a").task_id, *guard->at("b").task_id);
}

TEST(RunAdmission, RegistryAdmitsNinetyNineActiveRuns) {
  run::RuntimeRunRegistry reg;
  for (int i = 0; i < 99; ++i)
    ASSERT_TRUE(
        runtime::run::begin_conversation_run(reg, "c" + std::to_string(i), {"r", async::CancelSignalSender()}));
  auto full = runtime::run::begin_conversation_run(reg, "c99", {"r", async::CancelSignalSender()});
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), "Maximum concurrent conversations reached (99). Please wait.");
  // The refused conversation left no entry behind.
  EXPECT_EQ(runtime::run::lock_run_registry(reg)->size(), 99u);
  // Suspended runs do not count and are replaced by a new turn.
  runtime::run::lock_run_registry(reg)->at("c0").state = runtime::run::RunState::SuspendedForHuman;
  // With c0 suspended 98 runs are active, so c99 becomes the 99th. Finishing c1 then frees the
  // slot that c0 needs to come back as an active run.
  ASSERT_TRUE(runtime::run::begin_conversation_run(reg, "c99", {"r", async::CancelSignalSender()}));
  ASSERT_TRUE(runtime::run::finish_conversation_run(reg, "c1", "r"));
  EXPECT_FALSE(runtime::run::finish_conversation_run(reg, "c2", "other"));
  ASSERT_TRUE(runtime::run::begin_conversation_run(reg, "c0", {"r-new", async::CancelSignalSender()}));
  auto guard = runtime::run::lock_run_registry(reg);
  EXPECT_EQ(guard->at("c0").run_id, "r-new");
  EXPECT_EQ(guard->at("c0").state, runtime::run::RunState::Active);
}

}  // namespace
}  // namespace tarvo::runtime
