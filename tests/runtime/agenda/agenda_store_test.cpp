/*
 * Exercises the agenda store on real folders: checks on ids and items, replacing and merging,
 * listing, skipping, ending, deleting, the lock shared between stores, and the orphaning of an
 * employee's items. Most tests use a store on a temporary root with a manual clock. The orphaning
 * tests go through a signed-in account instead, because that operation finds the user's root
 * itself. Besides results and messages, many tests compare file contents before and after, since a
 * refused or needless change must leave the disk untouched.
 */
#include "runtime/agenda/agenda_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "agenda_test_items.h"
#include "common/async/manual_clock.h"
#include "runtime/agenda/agenda_ops.h"
#include "storage/current_user_storage.h"
#include "support/log_capture.h"
#include "support/test_home.h"

namespace {

using namespace tarvo::runtime::agenda;
using tarvo::agenda_test::at;
using tarvo::agenda_test::daily;
using tarvo::agenda_test::one_shot;
using tarvo::testing::list_dir;
using tarvo::testing::read_text_file;
using tarvo::testing::TempDir;
using tarvo::testing::write_text_file;
namespace fs = std::filesystem;

class AgendaStoreOps : public tarvo::testing::FreshHomeTest {
 protected:
  // The store of a signed-in account, for the operations that find the user's root themselves.
  AgendaStore signed_in_store() {
    // Signs in at the first call only; later calls find the account active. A call after a
    // sign-out would sign in again, so a test of the signed-out state must not use this.
    if (!storage_.paths()) {
      EXPECT_TRUE(storage_.activate(7, 8));
    }
    return agenda_store_at(storage_.paths()->user_root);
  }

  fs::path items() const { return store_.root() / "items"; }
  fs::path file_of(const std::string& id) const { return items() / (id + ".json"); }
  void put(const AgendaItem& item) { ASSERT_TRUE(insert_agenda_item(store_, item)); }

  // The order matters: store_ is built from the folder and the clock, so both must come before it.
  TempDir user_root_;
  tarvo::async::ManualClock clock_{at("2026-05-10T00:00:00Z")};
  AgendaStore store_ = agenda_store_at(user_root_.path(), clock_);
  tarvo::storage::CurrentUserStorage storage_{tarvo_home()};
};

TEST_F(AgendaStoreOps, IdsAreCheckedBeforeAnyPathIsFormed) {
  for (const std::string id : {"", ".", "..", "a/b", "a\\b", "../escape"}) {
    SCOPED_TRACE(id);
    // The message repeats the id as given, so for the empty id it ends after the colon and space.
    const std::string expected = "invalid agenda item id: " + id;
    AgendaItem item = one_shot(id);
    EXPECT_EQ(insert_agenda_item(store_, item).error().message(), expected);
    EXPECT_EQ(load_agenda_item(store_, id).error().message(), expected);
    EXPECT_EQ(skip_agenda_occurrence(store_, id, at("2026-05-07T01:00:00Z")).error().message(), expected);
    EXPECT_EQ(delete_agenda_item(store_, id).error().message(), expected);
    EXPECT_EQ(load_agenda_occurrences(store_, id).error().message(), expected);
    Occurrence occurrence;
    occurrence.agenda_item_id = id;
    EXPECT_EQ(append_agenda_occurrence(store_, occurrence).error().message(), expected);
  }
  // Even the root is still absent, so the refusal comes before any folder is made.
  EXPECT_FALSE(fs::exists(store_.root())) << "nothing is written for a refused id";

  // Odd but valid: none holds a slash or backslash, and none is exactly one or two dots, so each
  // stays a single name inside the items folder.
  for (const std::string id : {"...", ".hidden", "with space", "日程:1"}) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(insert_agenda_item(store_, one_shot(id)));
    EXPECT_TRUE(load_agenda_item(store_, id));
  }
}

TEST_F(AgendaStoreOps, PhaseOneChecksFirstFailureWinsAndNothingIsWritten) {
  struct Case {
    const char* name;
    std::function<void(AgendaItem&)> change;
    const char* message;
  };
  // The first case breaks three rules at once and must report the number of participants, which
  // fixes the order of the checks. In OrganizerDiffers the ids differ only in case, so they are
  // compared exactly.
  const Case cases[] = {
      {"TwoParticipantsBeforeEverythingElse",
       [](AgendaItem& i) {
         i.participants.push_back({"emp-2", at("2026-05-01T00:00:00Z")});
         i.override_of = OverrideRef{"s", at("2026-05-01T00:00:00Z")};
         i.skip_dates.emplace_back(at("2026-05-01T00:00:00Z"));
       },
       "phase1 constraint: participants.len() must be 1"},
      {"NoParticipant", [](AgendaItem& i) { i.participants.clear(); },
       "phase1 constraint: participants.len() must be 1"},
      {"OrganizerDiffers", [](AgendaItem& i) { i.participants[0].employee_id = "EMP-1"; },
       "phase1 constraint: organizer must equal participants[0]"},
      {"Override",
       [](AgendaItem& i) {
         i.override_of = OverrideRef{"s", at("2026-05-01T00:00:00Z")};
       },
       "phase1 constraint: override_of must be None"},
      {"OneShotWithSkip", [](AgendaItem& i) { i.skip_dates.emplace_back(at("2026-05-01T00:00:00Z")); },
       "phase1 constraint: skip_dates only valid when rule is Some"},
      {"ByDay",
       [](AgendaItem& i) {
         i.rule = RecurrenceRule{RecurrenceFreq::Weekly, 1, {}, {RecurrenceWeekday::Mon}, {}};
       },
       "phase1 constraint: rule.by_day / by_month_day must be empty"},
      {"ByMonthDay",
       [](AgendaItem& i) {
         i.rule = RecurrenceRule{RecurrenceFreq::Monthly, 1, {}, {}, {1}};
       },
       "phase1 constraint: rule.by_day / by_month_day must be empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgendaItem item = one_shot("agenda-p");
    c.change(item);
    // The check alone and the insert must give the same message, and the insert must stop before
    // it writes.
    EXPECT_EQ(validate_agenda_item_fields(item).error().message(), c.message);
    EXPECT_EQ(insert_agenda_item(store_, item).error().message(), c.message);
    EXPECT_FALSE(fs::exists(file_of("agenda-p")));
  }
}

TEST_F(AgendaStoreOps, ReplacementChecksAndOrganizerChangeOnlyFromOrphaned) {
  // A replacement does not create an item that is not there.
  EXPECT_EQ(apply_agenda_item_update(store_, one_shot("missing")).error().message(),
            "agenda item not found: missing");
  put(one_shot("a"));
  const std::string before = read_text_file(file_of("a"));

  AgendaItem moved = one_shot("a", "emp-2");
  EXPECT_EQ(apply_agenda_item_update(store_, moved).error().message(),
            "phase1 constraint: organizer can only change when status was Orphaned");
  EXPECT_EQ(read_text_file(file_of("a")), before);

  // What counts is the status already stored, not that of the replacement. The same moved item
  // that was just refused passes once an orphaned version has been saved.
  AgendaItem orphaned = one_shot("a");
  orphaned.status = AgendaStatus::Orphaned;
  ASSERT_TRUE(apply_agenda_item_update(store_, orphaned));
  ASSERT_TRUE(apply_agenda_item_update(store_, moved));
  EXPECT_EQ(load_agenda_item(store_, "a")->organizer_employee_id, "emp-2");

  // The merge runs under the same hold as the load and the write; a refused merge writes nothing.
  const std::string now_text = read_text_file(file_of("a"));
  // The callback gets the stored item and returns the one to write. Its error reaches the caller
  // unchanged, and the file stays as it was.
  auto refused = update_agenda_item_with(store_, "a", [](const AgendaItem&) -> tarvo::Result<AgendaItem> {
    return tarvo::fail("status only supports active|paused, got 'cancelled'");
  });
  EXPECT_EQ(refused.error().message(), "status only supports active|paused, got 'cancelled'");
  EXPECT_EQ(read_text_file(file_of("a")), now_text);
  auto merged =
      update_agenda_item_with(store_, "a", [](const AgendaItem& stored) -> tarvo::Result<AgendaItem> {
        AgendaItem next = stored;
        next.title = "merged";
        return next;
      });
  ASSERT_TRUE(merged) << merged.error().message();
  EXPECT_EQ(load_agenda_item(store_, "a")->title, "merged");
}

TEST_F(AgendaStoreOps, ListingTakesOnlyJsonEntriesAndFailsOnTheFirstBadFile) {
  EXPECT_TRUE(load_all_agenda_items(store_)->empty()) << "no items folder";
  put(one_shot("a"));
  put(one_shot("a"));  // leaves a.json.bak
  write_text_file(items() / "a.json.tmp", "{");
  write_text_file(items() / "notes.txt", "x");
  // Of the four files only a.json counts. The .tmp file holds broken JSON, so the listing would
  // fail if it were opened.
  auto all = load_all_agenda_items(store_);
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(all->size(), 1u);

  // One bad file fails the whole listing although a.json can still be read. Loading the bad item
  // alone gives the parser's message, and a missing file gives a different one.
  write_text_file(items() / "b.json", "{\"id\":");
  EXPECT_FALSE(load_all_agenda_items(store_));
  EXPECT_NE(load_agenda_item(store_, "b").error().message().find("EOF while parsing"), std::string::npos);
  EXPECT_EQ(load_agenda_item(store_, "nope").error().message(), "agenda item not found: nope");
}

TEST_F(AgendaStoreOps, SkipAndUnskip) {
  EXPECT_EQ(skip_agenda_occurrence(store_, "a", at("2026-05-11T01:00:00Z")).error().message(),
            "agenda item not found: a");
  put(one_shot("one"));
  EXPECT_EQ(skip_agenda_occurrence(store_, "one", at("2026-05-07T01:00:00Z")).error().message(),
            "skip_dates only valid when rule is Some");
  EXPECT_TRUE(unskip_agenda_occurrence(store_, "one", at("2026-05-07T01:00:00Z")))
      << "unskip has no rule check";

  AgendaItem d = daily("d", "2026-05-01T01:00:00Z");
  d.next_fire_at = AgendaTime(at("2026-05-10T01:00:00Z"));
  put(d);
  // Moves the clock off the moment of the insert, so updated_at can only match if the skip has set
  // it.
  clock_.advance(std::chrono::minutes(1));
  // 09:00 at +08:00 is 01:00 UTC, the item's next instant. Skipping it twice must not list it
  // twice, and the next instant must stay at 11 May rather than move on to the 12th.
  for (int i = 0; i < 2; ++i) {
    auto skipped = skip_agenda_occurrence(store_, "d", at("2026-05-10T09:00:00+08:00"));
    ASSERT_TRUE(skipped) << skipped.error().message();
    EXPECT_EQ(skipped->skip_dates, std::vector<AgendaTime>{at("2026-05-10T01:00:00Z")});
    EXPECT_EQ(skipped->next_fire_at, AgendaTime(at("2026-05-11T01:00:00Z")));
    EXPECT_EQ(skipped->updated_at, AgendaTime(clock_.wall_now()));
  }
  auto back = unskip_agenda_occurrence(store_, "d", at("2026-05-10T01:00:00Z"));
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->skip_dates.empty());
  // It is 00:01 on 10 May, so the instant at 01:00 still lies ahead and becomes the next one
  // again.
  EXPECT_EQ(back->next_fire_at, AgendaTime(at("2026-05-10T01:00:00Z")));
}

TEST_F(AgendaStoreOps, CancelCompleteAndDelete) {
  EXPECT_FALSE(mark_agenda_item_cancelled(store_, "gone", at("2026-05-10T00:00:00Z")));
  EXPECT_EQ(mark_agenda_item_completed(store_, "gone").error().message(), "agenda item not found: gone");

  AgendaItem paused = one_shot("paused");
  paused.status = AgendaStatus::Paused;
  paused.next_fire_at.reset();
  put(paused);
  put(one_shot("pending"));  // still has a nextFireAt
  // Neither item may complete: one is paused and the other still has an instant to fire. The call
  // succeeds all the same and returns without writing.
  for (const char* id : {"paused", "pending"}) {
    SCOPED_TRACE(id);
    // Writing the same text again would pass a comparison of contents, so the write time and the
    // absence of a backup are checked as well.
    const auto before = fs::last_write_time(file_of(id));
    const std::string text = read_text_file(file_of(id));
    auto same = mark_agenda_item_completed(store_, id);
    ASSERT_TRUE(same);
    EXPECT_EQ(read_text_file(file_of(id)), text);
    EXPECT_EQ(fs::last_write_time(file_of(id)), before);
    EXPECT_FALSE(fs::exists(items() / (std::string(id) + ".json.bak"))) << "not rewritten";
  }
  // Active with nothing left to fire, which is the state that completes.
  AgendaItem finished = one_shot("finished");
  finished.next_fire_at.reset();
  put(finished);
  EXPECT_EQ(mark_agenda_item_completed(store_, "finished")->status, AgendaStatus::Completed);

  // Cancelling works from both paused and completed. It clears the next instant and stamps the
  // item with the time passed in, not the store's clock, which still reads midnight.
  for (const char* id : {"paused", "finished"}) {
    auto cancelled = mark_agenda_item_cancelled(store_, id, at("2026-05-10T12:00:00Z"));
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(cancelled->status, AgendaStatus::Cancelled);
    EXPECT_FALSE(cancelled->next_fire_at);
    EXPECT_EQ(cancelled->updated_at, AgendaTime(at("2026-05-10T12:00:00Z")));
  }

  // Deleting an unknown item is not an error; the value false says that nothing was there.
  EXPECT_FALSE(delete_agenda_item(store_, "never").value());
  Occurrence occurrence;
  occurrence.id = "occ-1";
  occurrence.agenda_item_id = "finished";
  occurrence.fired_at = at("2026-05-10T00:00:00Z");
  // Gives the item an occurrence folder, so that the delete has one to remove.
  ASSERT_TRUE(append_agenda_occurrence(store_, occurrence));
  EXPECT_TRUE(delete_agenda_item(store_, "finished").value());
  EXPECT_FALSE(fs::exists(file_of("finished")));
  // Completing and cancelling had each rewritten the file, so there was a backup to remove too.
  EXPECT_FALSE(fs::exists(items() / "finished.json.bak"));
  EXPECT_FALSE(fs::exists(store_.root() / "occurrences" / "finished"));
}

TEST_F(AgendaStoreOps, StoresOfOneRootShareOneLock) {
  fs::create_directories(user_root_.path() / "sub");
  // Another spelling of the same folder; sub has to exist for the path through it to resolve. With
  // the link below, it shows that the lock belongs to the real folder and not to the text of the
  // path. These stores are also made without the manual clock, which plays no part in sharing.
  const AgendaStore same = agenda_store_at(user_root_.path() / "sub" / "..");
  fs::create_directory_symlink(user_root_.path(), user_root_.path() / "sub" / "link");
  const AgendaStore linked = agenda_store_at(user_root_.path() / "sub" / "link");
  TempDir other_root;
  EXPECT_TRUE(store_.shares_lock_with(same));
  EXPECT_TRUE(store_.shares_lock_with(linked));
  EXPECT_FALSE(store_.shares_lock_with(agenda_store_at(other_root.path())));
}

TEST_F(AgendaStoreOps, OrphaningChangesOnlyActiveAndPausedItemsOfTheEmployee) {
  auto store = [&] { return signed_in_store(); };
  AgendaItem completed = one_shot("done", "emp-9");
  completed.status = AgendaStatus::Completed;
  AgendaItem paused = one_shot("paused", "emp-9");
  paused.status = AgendaStatus::Paused;
  // The id emp-90 begins with emp-9, so a match on the beginning alone would wrongly orphan that
  // item.
  for (const auto& item : {one_shot("active", "emp-9"), completed, paused, one_shot("other", "emp-90")})
    ASSERT_TRUE(insert_agenda_item(store(), item));
  // Kept as text, so that any rewrite that changed the completed item would show, not only a new
  // status.
  const std::string done_text = read_text_file(store().root() / "items" / "done.json");

  orphan_agenda_items_for_employee(storage_, "emp-9");
  EXPECT_EQ(load_agenda_item(store(), "active")->status, AgendaStatus::Orphaned);
  EXPECT_EQ(load_agenda_item(store(), "paused")->status, AgendaStatus::Orphaned);
  EXPECT_EQ(load_agenda_item(store(), "other")->status, AgendaStatus::Active);
  EXPECT_EQ(read_text_file(store().root() / "items" / "done.json"), done_text);
}

TEST_F(AgendaStoreOps, OrphaningFailuresAreLoggedAndSignedOutDoesNothing) {
  auto store = [&] { return signed_in_store(); };
  tarvo::testing::process_log_folder();
  tarvo::testing::ProcessLog log("app_lib::web_api");
  // One unreadable file makes the listing fail, and the test looks for that failure in the log.
  write_text_file(store().root() / "items" / "broken.json", "not json");
  orphan_agenda_items_for_employee(storage_, "emp-9");
  // Flushed before the records are read, so that a message still on its way is counted.
  ASSERT_TRUE(tarvo::logging::flush_logs());
  auto lines = log.messages_with("[web-api] failed to orphan agenda items for deleted employee emp-9: ");
  EXPECT_EQ(lines.size(), 1u);

  // The broken file is still there, so another attempt would log again. An empty log after the
  // clear therefore shows that nothing was tried while signed out.
  storage_.deactivate();
  log.clear();
  orphan_agenda_items_for_employee(storage_, "emp-9");
  ASSERT_TRUE(tarvo::logging::flush_logs());
  EXPECT_TRUE(log.records().empty());
}

}  // namespace
