// The activity registry on fake clocks: expiry (60 s, or 300 s for an inactive client holding work), stale
// sequences, significant changes, the idle evaluation and its wake-up, the reset after an account switch,
// and the readers the sync engine asks.
#include "server/cloud_sync/cloud_sync_activity.h"

#include <gtest/gtest.h>

#include "common/async/notify.h"
#include "common/json_record.h"

namespace tarvo::server {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kWallStart = 1'700'000'000'000;

class ActivityRegistry : public ::testing::Test {
 protected:
  ActivityRegistry() : registry_(clocks(), &wakeup_) {}

  cloud_sync::ActivityClocks clocks() {
    cloud_sync::ActivityClocks c;
    c.monotonic = [this] { return std::chrono::steady_clock::time_point(elapsed_); };
    c.wall_millis = [this] {
      return kWallStart + static_cast<std::uint64_t>(
                              std::chrono::duration_cast<std::chrono::milliseconds>(elapsed_).count());
    };
    return c;
  }
  void advance(std::chrono::milliseconds by) { elapsed_ += by; }
  std::uint64_t wall_now() const {
    return kWallStart + static_cast<std::uint64_t>(
                            std::chrono::duration_cast<std::chrono::milliseconds>(elapsed_).count());
  }

  static cloud_sync::CloudSyncActivity idle_report(std::string client, std::uint64_t sequence) {
    cloud_sync::CloudSyncActivity a;
    a.client_id = std::move(client);
    a.sequence = sequence;
    return a;
  }
  cloud_sync::CloudSyncActivityRegistry::Outcome report(cloud_sync::CloudSyncActivity a, std::uint64_t generation = 1) {
    return registry_.report(std::move(a), generation);
  }
  std::chrono::nanoseconds elapsed_{std::chrono::hours(1)};
  async::Notify wakeup_;
  cloud_sync::CloudSyncActivityRegistry registry_;
};

TEST_F(ActivityRegistry, ExpiryDependsOnWhatAnInactiveClientStillHolds) {
  struct Row {
    const char* name;
    bool active;
    bool busy;
    bool tool;
    bool sharing;
    std::chrono::seconds kept;  // still there at kept - 1 s, gone at kept
  };
  const Row rows[] = {
      {"active idle", true, false, false, false, 60s},
      {"active with busy resource", true, true, false, false, 60s},
      {"inactive idle", false, false, false, false, 60s},
      {"inactive busy resource", false, true, false, false, 300s},
      {"inactive tool running", false, false, true, false, 300s},
      {"inactive choosing a file", false, false, false, true, 300s},
  };
  std::uint64_t generation = 10;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    registry_.clear_on_account_switch(++generation);
    auto a = idle_report("c", 1);
    a.client_active = row.active;
    if (row.busy) a.busy_resources.push_back({"conversation", "c1"});
    a.tool_or_task_running = row.tool;
    a.sharing_restoring_or_choosing_file = row.sharing;
    ASSERT_TRUE(report(a, generation).stored);
    advance(row.kept - 1s);
    EXPECT_EQ(registry_.size(), 1u);
    advance(999ms);  // whole seconds, truncated: still kept - 1 s
    EXPECT_EQ(registry_.size(), 1u);
    advance(1ms);
    EXPECT_EQ(registry_.size(), 0u);
  }
}

TEST_F(ActivityRegistry, StaleSequencesAndSignificantChanges) {
  auto first = idle_report("c", 5);
  first.busy_resources = {{"conversation", "a"}, {"skill", "b"}};
  auto out = report(first);
  EXPECT_TRUE(out.stored);
  EXPECT_TRUE(out.significant);  // a new client

  struct Row {
    const char* name;
    std::uint64_t sequence;
    std::function<void(cloud_sync::CloudSyncActivity&)> change;
    bool stored;
    bool significant;
  };
  const Row rows[] = {
      {"same sequence", 5, [](cloud_sync::CloudSyncActivity&) {}, false, false},
      {"lower sequence", 4, [](cloud_sync::CloudSyncActivity& a) { a.busy_resources.clear(); }, false, false},
      {"identical, higher sequence", 6, [](cloud_sync::CloudSyncActivity&) {}, true, false},
      {"reordered resources", 7,
       [](cloud_sync::CloudSyncActivity& a) { std::swap(a.busy_resources[0], a.busy_resources[1]); }, true, true},
      {"back in order", 8, [](cloud_sync::CloudSyncActivity&) {}, true, true},
      {"a key with a trailing blank", 9, [](cloud_sync::CloudSyncActivity& a) { a.busy_resources[1].logical_key = "b "; },
       true, true},
      {"inactive", 10,
       [](cloud_sync::CloudSyncActivity& a) {
         a.busy_resources[1].logical_key = "b ";
         a.client_active = false;
       },
       true, false},
      {"active again", 11, [](cloud_sync::CloudSyncActivity& a) { a.busy_resources[1].logical_key = "b "; }, true, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto next = first;
    next.sequence = row.sequence;
    row.change(next);
    advance(1s);
    auto judged = report(next);
    EXPECT_EQ(judged.stored, row.stored);
    EXPECT_EQ(judged.significant, row.significant);
    if (!row.stored) {
      EXPECT_FALSE(judged.woke);
    }
  }
}

TEST_F(ActivityRegistry, TwoReportsWithoutSequenceKeepTheFirstUntilItExpires) {
  EXPECT_TRUE(report(idle_report("c", 0)).stored);
  advance(59s);
  EXPECT_FALSE(report(idle_report("c", 0)).stored);
  advance(1s);
  EXPECT_TRUE(report(idle_report("c", 0)).stored);  // the first expired 60 s after its acceptance
}

TEST_F(ActivityRegistry, IdleEvaluationAndItsWakeUp) {
  struct Row {
    const char* name;
    std::function<void(cloud_sync::CloudSyncActivity&)> other;  // client "a", reported before "b"
    std::chrono::milliseconds a_age;
    bool idle;
  };
  const Row rows[] = {
      {"nothing going on", [](cloud_sync::CloudSyncActivity&) {}, 1s, true},
      {"a quiet report 19 s old", [](cloud_sync::CloudSyncActivity&) {}, 19'999ms, true},
      {"a quiet report 20 s old", [](cloud_sync::CloudSyncActivity&) {}, 20s, false},
      {"a quiet report 25 s old", [](cloud_sync::CloudSyncActivity&) {}, 25s, false},
      {"a quiet report 59 s old", [](cloud_sync::CloudSyncActivity&) {}, 59s, false},
      {"composing", [](cloud_sync::CloudSyncActivity& a) { a.is_composing = true; }, 1s, false},
      {"draft", [](cloud_sync::CloudSyncActivity& a) { a.draft_present = true; }, 1s, false},
      {"model responding", [](cloud_sync::CloudSyncActivity& a) { a.model_responding = true; }, 1s, false},
      {"tool running", [](cloud_sync::CloudSyncActivity& a) { a.tool_or_task_running = true; }, 1s, false},
      {"awaiting approval", [](cloud_sync::CloudSyncActivity& a) { a.awaiting_approval_or_clarification = true; }, 1s,
       false},
      {"choosing a file", [](cloud_sync::CloudSyncActivity& a) { a.sharing_restoring_or_choosing_file = true; }, 1s,
       false},
      {"editing", [](cloud_sync::CloudSyncActivity& a) { a.current_content_editing = true; }, 1s, false},
      {"modal open", [](cloud_sync::CloudSyncActivity& a) { a.modal_open = true; }, 1s, false},
      {"inactive and composing",
       [](cloud_sync::CloudSyncActivity& a) {
         a.client_active = false;
         a.is_composing = true;
       },
       1s, true},
      {"busy resources alone",
       [](cloud_sync::CloudSyncActivity& a) {
         a.busy_resources = {{"conversation", "c1"}};
       },
       1s, true},
  };
  std::uint64_t generation = 100;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    registry_.clear_on_account_switch(++generation);
    auto a = idle_report("a", 1);
    row.other(a);
    report(a, generation);
    advance(row.a_age);
    report(idle_report("b", 1), generation);
    EXPECT_EQ(registry_.user_idle(), row.idle);
  }
}

TEST_F(ActivityRegistry, LastInputWithinThirtySecondsKeepsTheUserBusy) {
  struct Row {
    std::int64_t ago_ms;  // negative: in the future
    bool idle;
  };
  const Row rows[] = {{29'999, false}, {30'000, true}, {120'000, true}, {-5'000, false}};
  std::uint64_t generation = 200;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.ago_ms);
    registry_.clear_on_account_switch(++generation);
    auto a = idle_report("a", 1);
    a.last_input_at = static_cast<std::uint64_t>(static_cast<std::int64_t>(wall_now()) - row.ago_ms);
    report(a, generation);
    EXPECT_EQ(registry_.user_idle(), row.idle);
  }
}

TEST_F(ActivityRegistry, TurningIdleWakesOnceAndAnUnchangedReportDoesNot) {
  auto busy = idle_report("a", 1);
  busy.is_composing = true;
  auto first = report(busy);
  EXPECT_TRUE(first.woke);  // new client
  EXPECT_FALSE(registry_.user_idle());
  advance(5s);
  auto same = busy;
  same.sequence = 2;
  EXPECT_FALSE(report(same).woke);
  auto quiet = idle_report("a", 3);
  auto turned = report(quiet);
  EXPECT_FALSE(turned.significant);
  EXPECT_TRUE(turned.woke);  // idle now, not before
  quiet.sequence = 4;
  EXPECT_FALSE(report(quiet).woke);
}

TEST_F(ActivityRegistry, AccountSwitchEmptiesTheRegistryAndTheLeaseTables) {
  int cleared = 0;
  registry_.set_lease_tables({[&] { ++cleared; }, [] { return false; }});
  ASSERT_TRUE(report(idle_report("a", 1), 1).stored);
  ASSERT_TRUE(registry_.user_idle());
  EXPECT_EQ(cleared, 1);  // the first generation seen
  registry_.clear_on_account_switch(1);
  EXPECT_EQ(registry_.size(), 1u);
  // After the switch the same client's report, even with a lower sequence, is new again.
  auto out = report(idle_report("a", 0), 2);
  EXPECT_EQ(cleared, 2);
  EXPECT_TRUE(out.stored);
  EXPECT_TRUE(out.significant);
  // An empty client id is ignored without a reset.
  EXPECT_FALSE(report(idle_report("", 9), 3).stored);
  EXPECT_EQ(cleared, 2);
  EXPECT_EQ(registry_.size(), 1u);
}

TEST_F(ActivityRegistry, ReadersForTheSyncEngine) {
  auto a = idle_report("a", 1);
  a.busy_resources = {{" conversation ", "c1"}, {"project", "p"}, {"skill", "   "}};
  report(a);
  EXPECT_EQ(registry_.busy_resource_keys(), (std::set<std::string>{"conversation\nc1"}));
  EXPECT_FALSE(registry_.key_idle("conversation\nc1", {}));
  EXPECT_FALSE(registry_.key_idle("artifact\nx", {"conversation\nc1"}));
  EXPECT_TRUE(registry_.key_idle("artifact\nx", {}));
  EXPECT_TRUE(registry_.can_apply_remote_now());
  EXPECT_TRUE(registry_.any_client_active());
  EXPECT_FALSE(registry_.tool_or_task_running());

  auto b = idle_report("b", 1);
  b.client_active = false;
  b.tool_or_task_running = true;
  report(b);
  EXPECT_TRUE(registry_.tool_or_task_running());
  EXPECT_FALSE(registry_.can_apply_remote_now());
  EXPECT_FALSE(registry_.key_idle("artifact\nx", {}));
  advance(60s);  // a is gone; b holds a task, so it stays 300 s
  EXPECT_FALSE(registry_.any_client_active());
  EXPECT_TRUE(registry_.tool_or_task_running());
  advance(240s);
  EXPECT_FALSE(registry_.tool_or_task_running());

  registry_.set_lease_tables({[] {}, [] { return true; }});
  EXPECT_FALSE(registry_.can_apply_remote_now());
  EXPECT_FALSE(registry_.key_idle("artifact\nx", {}));
}

TEST(BusyResourceKey, ClaimsOnlySynchronisedCategoriesWithAShortKey) {
  std::string wide;
  for (int i = 0; i < 512; ++i) wide += "记";
  struct Row {
    std::string category;
    std::string key;
    std::optional<std::string> claimed;
  };
  const Row rows[] = {
      {" conversation ", "c1", "conversation\nc1"},
      {"skill", "\t s \t", "skill\ns"},
      {"memory", "m", "memory\nm"},
      {"employee", "e", "employee\ne"},
      {"schedule", "s", "schedule\ns"},
      {"artifact", "a", "artifact\na"},
      {"project", "p", std::nullopt},
      {"Skill", "s", std::nullopt},
      {"skill", "   ", std::nullopt},
      {"skill", std::string(512, 'k'), "skill\n" + std::string(512, 'k')},
      {"skill", std::string(513, 'k'), std::nullopt},
      // Characters, not bytes: 512 of three bytes each still claim.
      {"memory", wide, "memory\n" + wide},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.category + "/" + std::to_string(row.key.size()));
    EXPECT_EQ(cloud_sync::busy_resource_key({row.category, row.key}), row.claimed);
  }
}

TEST(BusyResourceKey, ActivityBodyReadsBothFormsAndItsDefaults) {
  auto object = from_json_text<cloud_sync::CloudSyncActivity>(
      R"({"clientId":"c1","isComposing":false,"draftPresent":false,"modelResponding":false,)"
      R"("toolOrTaskRunning":false,"awaitingApprovalOrClarification":false,"sharingRestoringOrChoosingFile":false,)"
      R"("currentContentEditing":false,"modalOpen":false,"lastInputAt":null,"extra":1})");
  ASSERT_TRUE(object) << object.error().message();
  EXPECT_EQ(object->sequence, 0u);
  EXPECT_TRUE(object->client_active);
  EXPECT_FALSE(object->last_input_at);
  EXPECT_TRUE(object->busy_resources.empty());

  auto array = from_json_text<cloud_sync::CloudSyncActivity>(
      R"(["c2",3,false,true,false,17,false,false,false,false,false,false,[["skill","k"]]])");
  ASSERT_TRUE(array) << array.error().message();
  EXPECT_EQ(array->sequence, 3u);
  EXPECT_FALSE(array->client_active);
  EXPECT_EQ(array->last_input_at, std::optional<std::uint64_t>(17));
  ASSERT_EQ(array->busy_resources.size(), 1u);
  EXPECT_EQ(array->busy_resources[0].logical_key, "k");
  EXPECT_TRUE(from_json_text<cloud_sync::CloudSyncActivity>(
      R"(["c2",3,false,true,false,null,false,false,false,false,false,false])"));

  for (const char* bad : {R"({"clientId":"c"})", R"({"sequence":-1,"isComposing":false})",
                          R"(["c2",3,false,true,false,null,false,false,false,false,false])"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(from_json_text<cloud_sync::CloudSyncActivity>(bad));
  }
}

}  // namespace
}  // namespace tarvo::server
