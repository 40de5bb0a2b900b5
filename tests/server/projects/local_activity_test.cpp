// The local activity registries: counted keys that saturate, busy pairs, the wake-up once both are empty,
// the poisoned registry that reads busy, and the wipe of everything after an account switch.
#include "server/projects/local_activity.h"

#include <gtest/gtest.h>

#include <limits>

#include "server/cloud_sync/cloud_sync_activity.h"

namespace tarvo::server::projects {
namespace {

// Member order matters: clients and wakes come before the registries that use them, and generation
// before the tracker. Both lambdas capture this, so a harness must not be copied or moved.
struct RegistryHarness {
  cloud_sync::CloudSyncActivityRegistry clients;
  int wakes = 0;
  LocalActivityRegistries registries{clients, [this] { ++wakes; }};
  std::uint64_t generation = 1;
  // The generation is read through the lambda, so assigning the field is enough for a later
  // tracker call to see an account switch.
  LocalActivityTracker tracker{[this] { return generation; }, registries};
  // The account's generation seen once, as the first call of a running server does.
  RegistryHarness() { registries.reset_activity_on_account_switch(generation); }
};

// Mind the parameter order: the fourth text comes before the third, which has a default.
// begin("a", "b", "k") therefore fills the fourth field with "k" and the third with "t".
LocalActivityBegin begin(std::string first, std::string second, std::string fourth, std::string third = "t") {
  return LocalActivityBegin{std::move(first), std::move(second), std::move(third), std::move(fourth), {}, {}};
}
// The third text here pairs with the fourth of begin, so end("a", "b", "k") undoes begin("a", "b",
// "k").
LocalActivityEnd end(std::string first, std::string second, std::string third) {
  return LocalActivityEnd{std::move(first), std::move(second), std::move(third), {}, {}};
}

TEST(LocalActivityRegistry, CountedActivityRows) {
  struct Row {
    const char* what;
    std::function<void(RegistryHarness&)> steps;
    std::uint64_t count;  // of ("a", "b", "k") afterwards
    int wakes;
    bool busy;
  };
  const Row rows[] = {
      {"two begins and one end keep one",
       [](RegistryHarness& h) {
         h.tracker.begin_local_activity(begin("a", "b", "k"));
         // A different third field still adds to the same key: the count goes 1, 2 and back to 1
         // with the end below.
         h.tracker.begin_local_activity(begin("a", "b", "k", "other third"));
         h.tracker.end_local_activity(end("a", "b", "k"));
       },
       1, 0, true},
      {"the second end removes the key and wakes the sync",
       [](RegistryHarness& h) {
         h.tracker.begin_local_activity(begin("a", "b", "k"));
         h.tracker.begin_local_activity(begin("a", "b", "k"));
         h.tracker.end_local_activity(end("a", "b", "k"));
         h.tracker.end_local_activity(end("a", "b", "k"));
       },
       0, 1, false},
      {"an end never begun beside other keys wakes nobody",
       [](RegistryHarness& h) {
         h.tracker.begin_local_activity(begin("x", "y", "z"));
         // The unmatched end must not create or lower a count. As ("x", "y", "z") is still active,
         // the registries are not empty and no wake-up follows.
         h.tracker.end_local_activity(end("a", "b", "k"));
       },
       0, 0, true},
      {"an end on empty registries wakes the sync",
       [](RegistryHarness& h) { h.tracker.end_local_activity(end("a", "b", "k")); }, 0, 1, false},
      {"saturates at the maximum",
       [](RegistryHarness& h) {
         // Set directly, since no test could count that far. The begin after it must leave the
         // maximum in place; wrapping to 0 would make a busy key look finished.
         h.registries.set_count_for_testing("a", "b", "k", std::numeric_limits<std::uint64_t>::max());
         h.tracker.begin_local_activity(begin("a", "b", "k"));
       },
       std::numeric_limits<std::uint64_t>::max(), 0, true},
      {"clear takes every third text of the pair, not another pair",
       [](RegistryHarness& h) {
         h.tracker.begin_local_activity(begin("a", "b", "k"));
         h.tracker.begin_local_activity(begin("a", "b", "x"));
         // This pair survives the clear of ("a", "b"), which is why the row still expects busy and
         // no wake-up.
         h.tracker.begin_local_activity(begin("a", "other", "x"));
         h.tracker.clear_local_activities("a", "b");
       },
       0, 0, true},
      {"a busy pair holds the wake-up back until it is unmarked",
       [](RegistryHarness& h) {
         h.tracker.mark_busy_pair("p", "q");
         h.tracker.begin_local_activity(begin("a", "b", "k"));
         // The counted keys are empty from here on, but the marked pair remains. Exactly one
         // wake-up is expected over all four steps.
         h.tracker.end_local_activity(end("a", "b", "k"));
         h.tracker.unmark_busy_pair("p", "q");
       },
       0, 1, false},
      {"a poisoned registry drops updates and reads busy",
       [](RegistryHarness& h) {
         // Only the activities registry is poisoned. The pair is marked and unmarked normally, yet
         // the row expects no wake-up, because the poisoned side goes on reading busy.
         h.registries.poison_for_testing(LocalActivityRegistries::Which::Activities);
         h.tracker.begin_local_activity(begin("a", "b", "k"));
         h.tracker.mark_busy_pair("p", "q");
         h.tracker.unmark_busy_pair("p", "q");
       },
       0, 0, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // A new harness for each row, as counts, wake-ups and poisoning would otherwise carry over.
    RegistryHarness h;
    row.steps(h);
    EXPECT_EQ(h.registries.activity_count("a", "b", "k"), row.count);
    EXPECT_EQ(h.wakes, row.wakes);
    EXPECT_EQ(h.registries.has_local_activity() || h.registries.has_busy_pairs(), row.busy);
    // The sync engine's question goes through the client table.
    EXPECT_EQ(h.clients.can_apply_remote_now(), !row.busy);
  }
}

TEST(LocalActivityRegistry, GenerationChangeWipesEverything) {
  RegistryHarness h;
  cloud_sync::CloudSyncActivity report;
  report.client_id = "tab-1";
  report.sequence = 1;
  // Reported as inactive so that the idle check at the end means something: once the report is
  // wiped, an empty client table must not read as idle.
  report.client_active = false;
  h.clients.report(report, 1);
  h.tracker.begin_local_activity(begin("a", "b", "k"));
  h.tracker.mark_busy_pair("p", "q");
  ASSERT_EQ(h.clients.size(), 1u);

  h.generation = 2;
  // Changing the number alone wipes nothing; a tracker call has to notice it. Unmarking a pair
  // that was never marked serves as that call without altering anything itself.
  h.tracker.unmark_busy_pair("none", "none");
  EXPECT_FALSE(h.registries.has_local_activity());
  EXPECT_FALSE(h.registries.has_busy_pairs());
  EXPECT_EQ(h.clients.size(), 0u);
  EXPECT_FALSE(h.clients.user_idle());
  // The same generation again changes nothing.
  h.tracker.begin_local_activity(begin("a", "b", "k"));
  // Repeating generation 2 must keep the count at 1. If each reset wiped, activity begun since the
  // switch would be lost.
  h.registries.reset_activity_on_account_switch(2);
  EXPECT_EQ(h.registries.activity_count("a", "b", "k"), 1u);
}

}  // namespace
}  // namespace tarvo::server::projects
