// The change feed folded across pages and the inventory paged by its cursor: revivals, the stalled feed,
// the cursor rules, and both loaded from the loopback cloud through the real client.
#include "server/cloud_sync/remote_listing.h"

#include <gtest/gtest.h>

#include "server/cloud_storage/cloud_storage_fixture.h"
#include "support/cloud_fixture.h"

namespace tarvo::server::cloud_sync {
namespace {

using nlohmann::json;

// Each row feeds its pages to one fold in order and compares the merged result. An id ends up
// either in items or in deletedItemIds, according to the last page that named it, so a deletion
// removes the earlier change and a later change removes the earlier deletion.
TEST(ChangeFeedFold, PagesFoldWithTheLaterStateOfEachId) {
  struct Row {
    const char* what;
    std::vector<json> pages;
    json items, deleted_ids, retained;
  };
  // In the revival row, a leaves retainLocalDeletedItemIds as well as deletedItemIds. In the last
  // row the newer a replaces the whole earlier object and still stands before b, since JSON arrays
  // compare in order.
  const Row rows[] = {
      {"changed, then deleted",
       {json::parse(R"({"items":[{"id":"a","v":1}],"hasMore":true,"latestRevision":"3"})"),
        json::parse(
            R"({"items":[],"deletedItemIds":["a"],"retainLocalDeletedItemIds":["a"],"latestRevision":"4","hasMore":false})")},
       json::array(),
       json::array({"a"}),
       json::array({"a"})},
      {"deleted, then changed again",
       {json::parse(
            R"({"items":[],"deletedItemIds":["a"],"deletedItems":[{"id":"a"}],"retainLocalDeletedItemIds":["a"],"hasMore":true,"latestRevision":"3"})"),
        json::parse(R"({"items":[{"id":"a","v":2}],"latestRevision":"4","hasMore":false})")},
       json::array({{{"id", "a"}, {"v", 2}}}),
       json::array(),
       json::array()},
      {"a later change replaces an earlier one",
       {json::parse(R"({"items":[{"id":"a","v":1},{"id":"b"}],"hasMore":true,"latestRevision":"3"})"),
        json::parse(R"({"items":[{"id":"a","v":2}],"latestRevision":"4","hasMore":false})")},
       json::array({{{"id", "a"}, {"v", 2}}, {{"id", "b"}}}),
       json::array(),
       json::array()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    ChangeFeedFold fold(std::nullopt);
    EXPECT_EQ(fold.next_path(), "changes");
    for (std::size_t i = 0; i < row.pages.size(); ++i) {
      auto more = fold.fold(row.pages[i]);
      ASSERT_TRUE(more);
      // The returned flag follows the page's hasMore, so in a new row each page but the last must
      // set it to true.
      EXPECT_EQ(*more, i + 1 < row.pages.size());
      if (*more) {
        // The next request resumes from the latestRevision of the page just folded. The value is
        // fixed here, so a first page that is followed by another must carry "3".
        EXPECT_EQ(fold.next_path(), "changes?afterRevision=3");
      }
    }
    const json merged = fold.merged();
    EXPECT_EQ(merged["items"], row.items);
    EXPECT_EQ(merged["deletedItemIds"], row.deleted_ids);
    EXPECT_EQ(merged["retainLocalDeletedItemIds"], row.retained);
    EXPECT_EQ(merged["latestRevision"], "4");
  }
}

TEST(ChangeFeedFold, CountsAndTheStalledFeed) {
  // The fold starts at revision 9 and the page claims more while still reporting 9. Continuing
  // would request changes?afterRevision=9 again without end, so the fold returns an error instead.
  ChangeFeedFold fold(std::string("9"));
  EXPECT_EQ(fold.next_path(), "changes?afterRevision=9");
  auto stalled =
      fold.fold(json::parse(R"({"items":[],"hasMore":true,"latestRevision":"9","changedItemCount":2})"));
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().text(), "云端变更游标未推进");
  // With no starting revision and none on the page, there is nothing to resume from, so hasMore
  // true is refused here too.
  ChangeFeedFold none(std::nullopt);
  EXPECT_FALSE(none.fold(json::parse(R"({"items":[],"hasMore":true})")));
  // A negative count is not carried through: -3 merges as 0, while the 5 bytes and the conflict
  // flag are kept.
  ChangeFeedFold sums(std::nullopt);
  ASSERT_TRUE(sums.fold(json::parse(
      R"({"items":[],"hasMore":false,"changedItemCount":-3,"estimatedDownloadBytes":5,"hasConflicts":true,"deletedItems":[{"id":"x"}]})")));
  const json merged = sums.merged();
  EXPECT_EQ(merged["changedItemCount"], 0);
  EXPECT_EQ(merged["estimatedDownloadBytes"], 5);
  EXPECT_EQ(merged["hasConflicts"], true);
  EXPECT_EQ(merged["deletedItems"], json::array());  // no page named x in deletedItemIds
  // Neither the start nor the page gave a revision, so the merged value is null rather than an
  // empty string.
  EXPECT_EQ(merged["latestRevision"], nullptr);
}

TEST(ChangeFeedFold, APageThatIsNotTheFeedsFoldsNothing) {
  // All of these parse as JSON but break the page's shape. Both items and hasMore are required,
  // entries of items cannot be bare numbers, deleted ids must be strings, and a revision must be a
  // string, so the number 5 is refused.
  const char* pages[] = {
      R"([])",
      R"({"hasMore":false})",
      R"({"items":[]})",
      R"({"items":"x","hasMore":false})",
      R"({"items":[3],"hasMore":false})",
      R"({"items":[],"hasMore":false,"deletedItemIds":[1]})",
      R"({"items":[],"hasMore":"no"})",
      R"({"items":[],"hasMore":false,"latestRevision":5})",
  };
  for (const char* page : pages) {
    SCOPED_TRACE(page);
    ChangeFeedFold fold(std::string("2"));
    auto folded = fold.fold(json::parse(page));
    ASSERT_FALSE(folded);
    EXPECT_TRUE(folded.error().unreadable);
    EXPECT_EQ(folded.error().text(), "cloud_sync_stage=changes_decode");
    // The starting revision is still reported after the failure, so a refused page does not move
    // the point from which the feed would resume.
    EXPECT_EQ(fold.merged()["latestRevision"], "2");
  }
}

TEST(InventoryPaging, CursorRows) {
  // The pager reads entries as full item records, so every required key is present. The feed fold
  // above accepts entries as small as {"id":"b"}, but here {"id":"i"} alone fails the whole page.
  const std::string item =
      R"({"id":"i","category":"skill","logicalKey":"k","displayName":"n","revision":"1","contentSha256":"h","sizeBytes":1})";
  struct Row {
    const char* what;
    std::vector<std::string> pages;
    std::optional<std::string> failure;  // the error's outermost text
    // Compared only when the row expects no failure.
    std::size_t items;
  };
  // Both pages of the second row carry the same id and the expected total is 2, so the pager
  // appends without merging duplicates. A cursor is needed only when hasMore is true. In the
  // unmoved row the first page is accepted, because c is new at that point, and the second fails
  // for repeating it.
  const Row rows[] = {
      {"one page", {R"({"items":[)" + item + R"(],"hasMore":false})"}, std::nullopt, 1},
      {"two pages",
       {R"({"items":[)" + item + R"(],"hasMore":true,"nextCursor":"abc"})",
        R"({"items":[)" + item + R"(],"hasMore":false})"},
       std::nullopt,
       2},
      {"empty cursor", {R"({"items":[],"hasMore":true,"nextCursor":""})"}, "云端项目分页游标无效", 0},
      {"missing cursor", {R"({"items":[],"hasMore":true})"}, "云端项目分页游标无效", 0},
      {"unmoved cursor",
       {R"({"items":[],"hasMore":true,"nextCursor":"c"})", R"({"items":[],"hasMore":true,"nextCursor":"c"})"},
       "云端项目分页游标未推进",
       0},
      {"items null", {R"({"items":null})"}, "cloud_sync_stage=inventory_decode", 0},
      {"page without items", {R"({"hasMore":false})"}, "cloud_sync_stage=inventory_decode", 0},
      {"page without hasMore", {R"({"items":[]})"}, "cloud_sync_stage=inventory_decode", 0},
      {"an item that is no item",
       {R"({"items":[{"id":"i"}],"hasMore":false})"},
       "cloud_sync_stage=inventory_decode",
       0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    InventoryPager pager;
    EXPECT_EQ(pager.next_path(), "items/page");
    std::optional<std::string> failure;
    for (const auto& page : row.pages) {
      auto more = pager.take(json::parse(page));
      if (!more) {
        failure = more.error().text();
        break;
      }
      if (*more) {
        // rfind with position 0 tests for a prefix; the cursor after it differs from row to row.
        EXPECT_EQ(pager.next_path().rfind("items/page?afterId=", 0), 0u);
      }
    }
    EXPECT_EQ(failure, row.failure);
    if (!row.failure) {
      EXPECT_EQ(pager.items().size(), row.items);
    }
  }
}

class RemoteListingLoad : public cloud_storage::testing::CloudStorageTest {};

// The loads that succeed run first and their requests are compared before any fault is set,
// because later loads would add to the recorded list.
TEST_F(RemoteListingLoad, FeedAndInventoryFromTheLoopbackCloud) {
  for (const char* id : {"i1", "i2", "i3"}) {
    test::StoredItem item;
    item.id = id;
    item.category = "skill";
    item.logical_key = std::string("k-") + id;
    item.display_name = id;
    item.revision = "x";  // the store numbers it
    item.content.content = id;
    cloud_->put_stored_item(item);
  }
  // With two entries per page, three items force a second request from both the feed and the
  // inventory.
  cloud_->set_storage_page_size(2);
  cloud_->set_changes_page_size(2);
  auto feed = run(load_remote_changes(session_, std::nullopt));
  ASSERT_TRUE(feed) << feed.error().text();
  EXPECT_EQ((*feed)["items"].size(), 3u);
  EXPECT_EQ((*feed)["latestRevision"], "3");
  auto inventory = run(load_remote_inventory(session_));
  ASSERT_TRUE(inventory) << inventory.error().text();
  EXPECT_EQ(inventory->size(), 3u);
  // The two loads resume differently. The feed continues after a revision, 2 being the number
  // given to the second stored item, while the inventory continues after an item id, i2.
  std::vector<std::string> targets;
  for (const auto& r : storage_requests()) targets.push_back(r.target);
  EXPECT_EQ(targets, (std::vector<std::string>{
                         "/v1/cloud-storage/changes", "/v1/cloud-storage/changes?afterRevision=2",
                         "/v1/cloud-storage/items/page", "/v1/cloud-storage/items/page?afterId=i2"}));

  test::StorageFaults stalled;
  stalled.unmoved_latest_revision = true;
  cloud_->set_storage_faults(stalled);
  // The fold's own error text comes back through the load unchanged, with no stage text placed
  // over it.
  auto stuck = run(load_remote_changes(session_, std::string("1")));
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error().text(), "云端变更游标未推进");
  cloud_->set_storage_auth_mode(test::StorageAuthMode::Unauthorized401Always);
  // Here the outermost text names the stage that failed, and the HTTP status stays available in
  // the error's gateway part. That part is optional, so it is asserted before being dereferenced.
  auto refused = run(load_remote_inventory(session_));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "cloud_sync_stage=inventory_load");
  ASSERT_TRUE(refused.error().gateway);
  EXPECT_EQ(refused.error().gateway->status, 401);
}

}  // namespace
}  // namespace tarvo::server::cloud_sync
