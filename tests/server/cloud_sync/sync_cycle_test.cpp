// The cycle's outline against the loopback cloud: the consent and "off" ends, the start of the change
// listing, the probe and the apply gate, the settling of pending cloud deletes, the stage labels and the
// account switch in the middle of a cycle.
#include "server/cloud_sync/sync_cycle.h"

#include <gtest/gtest.h>

#include "common/async/task.h"
#include "platform/disk_space.h"
#include "server/cloud_storage/cloud_storage_fixture.h"
#include "server/cloud_sync/cloud_sync_activity.h"
#include "server/cloud_sync/sync_preferences.h"
#include "server/cloud_sync/sync_state_file.h"
#include "storage/text_io.h"
#include "support/answer_rewrite_proxy.h"
#include "support/cloud_fixture.h"
#include "support/test_home.h"

namespace tarvo::server::cloud_sync {
namespace {

namespace cs = cloud_storage;
using nlohmann::json;

// The consent as the test sets it; an account switch can be made to happen while it is asked.
class ScriptedConsent final : public ConsentStatusSource {
 public:
  // Accepted by default, so a test that does not care about consent gets past this step. The
  // cycles share this object, so a test can change the answer between two of them.
  json answer{{"status", "accepted"}};
  // Runs inside the request, before the answer is returned, so whatever it changes has already
  // happened when the cycle resumes. It may be left empty.
  std::function<void()> while_asked;
  int asked = 0;
  async::Task<cs::CloudResult<json>> consent_status(cs::CloudStorageSession) override {
    ++asked;
    if (while_asked) while_asked();
    co_return answer;
  }
};

class SyncCycleOutline : public cs::testing::CloudStorageTest {
 protected:
  // The base class has to be set up first, because its login supplies the account that is
  // activated here. The user root is read last, as it belongs to the active account. TearDown
  // undoes this in reverse order.
  void SetUp() override {
    CloudStorageTest::SetUp();
    storage_ = std::make_shared<storage::CurrentUserStorage>(tarvo_home());
    ASSERT_TRUE(storage_->activate(login_.tenant.id, login_.user.id));
    root_ = storage_->paths()->user_root;
  }
  void TearDown() override {
    storage_->deactivate();
    CloudStorageTest::TearDown();
  }
  // Runs a whole cycle to its end with the same storage and consent each time. Tests prepare a
  // cycle by writing the state file under root_ and by filling the cloud, and they check the same
  // places afterwards.
  cs::CloudResult<SyncCycleSummary> cycle(SyncCycleOptions options = {}) {
    return run(cloud_sync_cycle(SyncCycleContext{storage_, auth_, consent_}, std::move(options)));
  }
  // Queues one answer for the next storage request. A cycle asks for its preferences first, so
  // this belongs directly before cycle(); queued earlier, it would answer some other request.
  void prefer(const std::string& mode, std::vector<std::string> types = {"skill", "memory", "employee"}) {
    cloud_->queue_storage_answer(200, json{{"data", {{"mode", mode}, {"selectedTypes", types}}}}.dump());
  }
  // Lists the requests in the order they were sent, over the whole test and not per cycle. A test
  // with several cycles has to note the length before the one it checks.
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : storage_requests()) out.push_back(r.method + " " + r.target);
    return out;
  }
  // The id also serves as key, name and content, so the content is as long as the id: "csitem_new"
  // takes 10 bytes, a number the disk space test relies on.
  void put_item(const std::string& id, const std::string& category) {
    test::StoredItem item;
    item.id = id;
    item.category = category;
    item.logical_key = id;
    item.display_name = id;
    item.revision = "x";
    item.content.content = id;
    cloud_->put_stored_item(item);
  }

  std::shared_ptr<storage::CurrentUserStorage> storage_;
  std::shared_ptr<ScriptedConsent> consent_ = std::make_shared<ScriptedConsent>();
  std::filesystem::path root_;
};

// Declined consent is a normal end in mode "off", while an answer without a readable status is an
// error. Both stop before the first storage request.
TEST_F(SyncCycleOutline, ConsentOtherThanAcceptedEndsOffWithoutAskingForPreferences) {
  consent_->answer = json{{"status", "declined"}};
  auto summary = cycle();
  ASSERT_TRUE(summary) << summary.error().text();
  EXPECT_EQ(summary->mode, "off");
  EXPECT_EQ(summary->pending_item_count, 0u);
  EXPECT_FALSE(summary->deferred);
  // An answer that says nothing of the consent is no "declined": the cycle fails at its consent step.
  for (const json& answer : {json::object(), json("accepted"), json{{"status", 1}}, json(nullptr)}) {
    SCOPED_TRACE(answer.dump());
    consent_->answer = answer;
    auto failed = cycle();
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().unreadable);
    EXPECT_EQ(failed.error().text(), "cloud_sync_stage=consent_status");
  }
  // Covers all five cycles above: not one of them reached the cloud storage, and no preferences
  // were stored either.
  EXPECT_TRUE(storage_requests().empty());
  EXPECT_FALSE(parse_sync_preferences(root_));
}

TEST_F(SyncCycleOutline, OffPreferencesAreStoredAndEndTheCycle) {
  prefer("off");
  auto summary = cycle();
  ASSERT_TRUE(summary) << summary.error().text();
  EXPECT_EQ(summary->mode, "off");
  EXPECT_EQ(targets(), std::vector<std::string>{"GET /v1/cloud-storage/preferences"});
  // The preferences were written to disk before the cycle ended, although nothing was listed or
  // scanned.
  EXPECT_EQ(parse_sync_preferences(root_)->mode, "off");
}

TEST_F(SyncCycleOutline, ListingStartsAfterTheLaterRevisionAndAskHoldsChanges) {
  struct Row {
    std::optional<std::string> cursor, ignored;
    std::string target;
  };
  // The listing starts after the later of the two revisions by number: 120 wins over 95, which a
  // text comparison would turn round. The unreadable "abc" gives way to 7, and with neither value
  // the parameter is left out.
  const Row rows[] = {{"120", "95", "/v1/cloud-storage/changes?afterRevision=120"},
                      {"abc", "7", "/v1/cloud-storage/changes?afterRevision=7"},
                      {std::nullopt, std::nullopt, "/v1/cloud-storage/changes"}};
  put_item("csitem_a", "skill");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.target);
    SyncState state;
    state.change_cursor = row.cursor;
    state.ignored_revision = row.ignored;
    // The state goes through its file because the cycle reads it from there.
    ASSERT_TRUE(write_sync_state(sync_state_file(root_), state));
    const auto before = storage_requests().size();
    prefer("ask");
    auto summary = cycle();
    ASSERT_TRUE(summary) << summary.error().text();
    // The first new request is the one for the preferences, so the change listing is at before +
    // 1.
    EXPECT_EQ(storage_requests().at(before + 1).target, row.target);
    EXPECT_EQ(summary->mode, "ask");
  }
  // No cursor: the one change is held for confirmation with its listing.
  prefer("ask");
  SyncCycleOptions remote;
  remote.remote_only = true;
  auto held = cycle(remote);
  ASSERT_TRUE(held);
  // In "ask" mode the change is counted and handed over with its listing, but not applied. That is
  // a complete result, so the cycle is not marked as deferred.
  EXPECT_EQ(held->pending_item_count, 1u);
  EXPECT_EQ(held->pending_reasons.remote_changes_awaiting_confirmation, 1u);
  ASSERT_TRUE(held->pending_changes);
  EXPECT_EQ((*held->pending_changes)["latestRevision"], "1");
  EXPECT_FALSE(held->deferred);
  // The same revision ignored: nothing pending; the state had no items, so no device touch.
  SyncState ignored;
  // The one stored item put the cloud at revision 1, as the listing above showed, so ignoring "1"
  // covers everything there is.
  ignored.ignored_revision = "1";
  ASSERT_TRUE(write_sync_state(sync_state_file(root_), ignored));
  prefer("ask");
  const auto before_none = targets().size();
  auto none = cycle(remote);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->pending_item_count, 0u);
  EXPECT_FALSE(none->pending_changes);
  const auto after_none = targets();
  // Starts at the noted length so that requests of the earlier cycles are not taken for this
  // one's.
  for (std::size_t i = before_none; i < after_none.size(); ++i)
    EXPECT_EQ(after_none[i].find("devices/touch"), std::string::npos);
}

TEST_F(SyncCycleOutline, FullRunSettlesPendingDeletesAndMovesTheCursor) {
  put_item("csitem_kept", "memory");
  SyncState state;
  state.change_cursor = "0";
  // Two synced entries, both with a pending cloud delete: this item is still in the cloud, while
  // "gone" has an entry but no cloud item.
  state.items["memory\ncsitem_kept"] =
      SyncedItem{"csitem_kept", "1", "h", std::nullopt, false, "", std::nullopt};
  state.items["memory\ngone"] = SyncedItem{"csitem_gone", "1", "h", std::nullopt, false, "", std::nullopt};
  state.pending_cloud_delete_keys = {{"memory\ngone", "csitem_gone"}, {"memory\ncsitem_kept", "csitem_kept"}};
  ASSERT_TRUE(write_sync_state(sync_state_file(root_), state));
  prefer("on");
  auto summary = cycle();
  ASSERT_TRUE(summary) << summary.error().text();
  const SyncState after = read_sync_state(sync_state_file(root_));
  EXPECT_TRUE(after.pending_cloud_delete_keys.empty());
  // The cloud no longer has this item, so its deletion counts as done: the entry goes, and the key
  // is remembered as kept locally.
  EXPECT_FALSE(after.items.contains("memory\ngone"));
  EXPECT_TRUE(after.locally_retained_keys.contains("memory\ngone"));
  // The kept item's local deletion waits for its quiet period, which defers nothing: the cursor moves.
  EXPECT_EQ(after.change_cursor, "1");
  // The item is in the cloud and in the state but has no local file. It gets a pending entry and
  // is not deleted in this same cycle.
  EXPECT_TRUE(after.pending_uploads.contains("memory\ncsitem_kept"));
  bool paged = false;
  // The full run must read the complete inventory page by page; the change listing alone would not
  // be enough.
  for (const auto& target : targets()) paged = paged || target == "GET /v1/cloud-storage/items/page";
  EXPECT_TRUE(paged);
}

TEST_F(SyncCycleOutline, LocalScanCountsItemsAndTooLittleSpaceDefers) {
  tarvo::testing::write_text_file(root_ / "skills" / "demo" / "SKILL.md", "# demo\n");
  prefer("on");
  auto scanned = cycle();
  ASSERT_TRUE(scanned) << scanned.error().text();
  EXPECT_EQ(scanned->scanned_item_count, 1u);
  EXPECT_FALSE(scanned->deferred);
  EXPECT_TRUE(
      std::filesystem::exists(root_ / "cloud-storage" / "skill-packages" /
                              "2a97516c354b68848cdbd8f54a226a0a55b21ed138e207ad6c5cbb9c00aa5aea.zip"));

  // A cloud item not yet taken in needs 3 × its size plus a tenth; one byte less free defers the cycle.
  put_item("csitem_new", "memory");
  // Replaces the measured free space for the whole process. It is taken back right after the cycle
  // and before the assertions, since a failing ASSERT leaves the test and later tests would still
  // see a full disk.
  platform::testing::set_available_disk_bytes(0);
  prefer("on");
  auto deferred = cycle();
  platform::testing::set_available_disk_bytes(std::nullopt);
  ASSERT_TRUE(deferred) << deferred.error().text();
  EXPECT_TRUE(deferred->deferred);
  const std::uint64_t size = std::string("csitem_new").size();
  // For the 10 bytes of "csitem_new" this is 30 + (30 + 9) / 10 = 33; adding 9 rounds the tenth
  // up. With no byte free the whole need is missing.
  EXPECT_EQ(deferred->missing_space_bytes, 3 * size + (3 * size + 9) / 10);
  // The space is checked before any transfer, so no content request may have been sent.
  for (const auto& target : targets()) EXPECT_EQ(target.find("/content"), std::string::npos) << target;
}

TEST_F(SyncCycleOutline, FailuresCarryTheirStageAndASwitchStopsTheCycle) {
  prefer("on");
  test::StorageFaults stalled;
  // The cloud now answers with a latest revision that does not move on. The cycle has to end with
  // an error, because asking again from the same cursor would never finish.
  stalled.unmoved_latest_revision = true;
  cloud_->set_storage_faults(stalled);
  SyncState state;
  state.change_cursor = "4";
  ASSERT_TRUE(write_sync_state(sync_state_file(root_), state));
  // Compares the file's bytes, so even a rewrite with another cursor or order of members would
  // show.
  const std::string before = storage::read_file_bytes(sync_state_file(root_)).value();
  auto stuck = cycle();
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error().text(), "云端变更游标未推进");
  EXPECT_EQ(storage::read_file_bytes(sync_state_file(root_)).value(), before);
  cloud_->set_storage_faults({});

  cloud_->queue_storage_answer(503, R"({"error":{"code":"busy","message":"稍后再试"}})");
  auto load = cycle();
  ASSERT_FALSE(load);
  EXPECT_EQ(load.error().text(), "cloud_sync_stage=preferences_load");
  // The text names the stage that failed, while the answer's status stays available beside it.
  EXPECT_EQ(load.error().gateway->status, 503);

  // Signed out and in again while the consent is asked: the old cycle stops and writes nothing.
  consent_->while_asked = [this] {
    // The same account is activated again, so its ids and folders are equal; only the activation
    // differs, and that alone must stop the cycle.
    storage_->deactivate();
    ASSERT_TRUE(storage_->activate(login_.tenant.id, login_.user.id));
  };
  const auto sent = storage_requests().size();
  auto switched = cycle();
  ASSERT_FALSE(switched);
  EXPECT_EQ(switched.error().text(), "cloud_sync_stage=account_generation");
  // The switch is noticed as soon as the consent returns, before even the preferences are
  // requested.
  EXPECT_EQ(storage_requests().size(), sent);
}

// ---- the cycles that run with nobody at the keyboard ----
using SyncStrictAnswers = SyncCycleOutline;

TEST_F(SyncStrictAnswers, BackgroundCyclesMeetingAGarbledListingDeleteNothing) {
  const auto note = root_ / "shared" / "cognitive" / "notes.md";
  tarvo::testing::write_text_file(note, "kept\n");
  SyncCycleOptions forced;
  // The note has to be uploaded in this first cycle. Only an item recorded as synced could be
  // mistaken for one deleted in the cloud when a listing arrives without it.
  forced.force_apply = true;
  auto first = cycle(forced);
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_EQ(first->uploaded_item_count, 1u);
  const SyncState synced = read_sync_state(sync_state_file(root_));
  ASSERT_EQ(synced.items.size(), 1u);

  using Proxy = test::AnswerRewriteProxy;
  Proxy proxy(cloud_->base_url());
  // Sends the cycles from here on through the proxy, until the end of the test. It is declared
  // after the proxy and so is destroyed first, while the address it points to still exists.
  test::ScopedCloudEnv through_proxy(proxy.base_url());
  struct Row {
    const char* what;
    SyncCycleOptions options;
    std::string path;
    Proxy::Fault fault;
    const char* stage;
  };
  SyncCycleOptions idle;
  idle.idle_full = true;
  SyncCycleOptions full;
  SyncCycleOptions poll;
  poll.remote_only = true;
  const std::string storage = "/v1/cloud-storage/";
  // A page that is not JSON, or is cut short, fails while loading. One that parses but lacks its
  // items fails a step later, at decoding, and must not be read as an empty cloud.
  const Row rows[] = {
      {"idle cycle, portal page as the listing", idle, storage + "items/page", Proxy::Fault::html_page,
       "cloud_sync_stage=inventory_load"},
      {"idle cycle, listing cut short", idle, storage + "items/page", Proxy::Fault::cut_json,
       "cloud_sync_stage=inventory_load"},
      {"hourly cycle, listing without its items", full, storage + "items/page", Proxy::Fault::missing_member,
       "cloud_sync_stage=inventory_decode"},
      {"remote poll, portal page as the changes", poll, storage + "changes", Proxy::Fault::html_page,
       "cloud_sync_stage=changes_load"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    proxy.set_rule(Proxy::Rule{"GET", row.path, row.fault, "/data/items", -1});
    auto failed = cycle(row.options);
    // The rule is lifted before the assertions, so that the next cycle gets true answers again.
    proxy.set_rule(std::nullopt);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().unreadable) << failed.error().error.full_text();
    EXPECT_EQ(failed.error().text(), row.stage);
    // The note on disk and the entries in the state must both be as before; losing either could
    // lead to a deletion in a later cycle.
    EXPECT_EQ(storage::read_file_bytes(note).value_or(""), "kept\n");
    EXPECT_EQ(read_sync_state(sync_state_file(root_)).items, synced.items);
  }
  // The listing whole again, the next cycle finds everything in place.
  auto whole = cycle(idle);
  ASSERT_TRUE(whole) << whole.error().text();
  EXPECT_EQ(whole->deleted_item_count, 0u);
  EXPECT_EQ(storage::read_file_bytes(note).value_or(""), "kept\n");
  // Looks at the cloud's side as well: no record may be marked deleted, and one without the mark
  // counts as present.
  for (const auto& item : cloud_->stored_item_records()) EXPECT_FALSE(item.value("deleted", false));
}

}  // namespace
}  // namespace tarvo::server::cloud_sync
