/*
 * An accepted link brings the window forward, emits an event to the page and fills a single
 * pending slot, which a take reads and empties. The tests drive that path through a headless
 * shell, either with one URL or with the JSON report that can carry several. They compare the
 * events heard, the window's visibility, the log lines and what is left in the slot.
 */
#include "desktop_host/skill_share_deep_link.h"

#include <gtest/gtest.h>

#include "platform/headless_desktop_shell.h"
#include "support/log_capture.h"

namespace tarvo::desktop_host {
namespace {

using platform::desktop::HeadlessDesktopShell;

// The two accepted ids are 17 and 18 characters long and the second has an underscore; the refused
// one below has five characters.
constexpr const char* kGood1 = "tarvo://open?sid=abcdefghijklmnop1";
constexpr const char* kGood2 = "tarvo://open?sid=ZYXWVUTSRQPONMLK_2";

// The listener keeps only the deep-link event, so the size of events is the number of links that
// were announced.
struct SkillShareDeepLink : ::testing::Test {
  void SetUp() override {
    shell.listen([this](const std::string& e, const nlohmann::ordered_json& p) {
      if (e == "skill-share:deep-link") events.push_back(p);
    });
  }
  HeadlessDesktopShell shell;
  SkillShareDeepLinkState state;
  std::vector<nlohmann::ordered_json> events;
};

TEST_F(SkillShareDeepLink, NewestWinsAndTheTakeEmptiesTheSlot) {
  EXPECT_EQ(take_pending_skill_share_deep_link(state), nullptr);
  skill_share_deep_link_received(shell, state, kGood1);
  skill_share_deep_link_received(shell, state, kGood2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["storageId"], "abcdefghijklmnop1");
  // Comparing the dumped text also fixes the member order, storageId before rawUrl, which
  // ordered_json preserves.
  EXPECT_EQ(events[1].dump(),
            R"({"storageId":"ZYXWVUTSRQPONMLK_2","rawUrl":"tarvo://open?sid=ZYXWVUTSRQPONMLK_2"})");
  EXPECT_TRUE(shell.window_state().visible);
  EXPECT_EQ(take_pending_skill_share_deep_link(state).dump(), events[1].dump());
  EXPECT_EQ(take_pending_skill_share_deep_link(state), nullptr);
}

TEST_F(SkillShareDeepLink, BadUrlChangesNothing) {
  testing::ProcessLog log;
  skill_share_deep_link_received(shell, state, kGood1);
  // The first link showed the window. Hiding it makes the later visibility check tell whether the
  // bad URL showed it again.
  ASSERT_TRUE(shell.main_window()->hide());
  skill_share_deep_link_received(shell, state, "tarvo://open?sid=short");
  EXPECT_EQ(events.size(), 1u);
  EXPECT_FALSE(shell.window_state().visible);
  EXPECT_EQ(log.messages_with("ignored invalid url"),
            std::vector<std::string>{"[skill-share-deep-link] ignored invalid url: tarvo://open?sid=short"});
  EXPECT_EQ(take_pending_skill_share_deep_link(state)["storageId"], "abcdefghijklmnop1");
}

TEST_F(SkillShareDeepLink, ReportRows) {
  struct Row {
    const char* what;
    std::string report;
    // Number of events the whole report may cause. One bad entry makes it 0, even when a good URL
    // stands before it.
    std::size_t handled;
  };
  const Row rows[] = {
      {"two good", nlohmann::json({kGood1, kGood2}).dump(), 2},
      {"one bad among good", nlohmann::json({kGood1, "not a url"}).dump(), 0},
      {"a number in the array", R"(["tarvo://open?sid=abcdefghijklmnop1", 3])", 0},
      {"not an array", R"({"url":"tarvo://open?sid=abcdefghijklmnop1"})", 0},
      {"not JSON", "tarvo://open?sid=abcdefghijklmnop1", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Clearing the events here and taking the pending link at the end keep one row's result out of
    // the next.
    events.clear();
    handle_open_url_event(shell, state, row.report);
    EXPECT_EQ(events.size(), row.handled);
    (void)take_pending_skill_share_deep_link(state);
  }
}

TEST_F(SkillShareDeepLink, PoisonedLockStillShowsAndEmits) {
  testing::ProcessLog log;
  // With the lock poisoned the link is not kept for a later take, but the page still hears of it
  // and the window still appears.
  state.poison();
  skill_share_deep_link_received(shell, state, kGood1);
  EXPECT_EQ(events.size(), 1u);
  EXPECT_TRUE(shell.window_state().visible);
  EXPECT_EQ(log.messages_with("failed to lock pending state").size(), 1u);
  EXPECT_EQ(take_pending_skill_share_deep_link(state), nullptr);
}

}  // namespace
}  // namespace tarvo::desktop_host
