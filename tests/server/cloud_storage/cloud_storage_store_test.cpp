// The loopback cloud's item store, driven through the real cloud-storage client: an upload from init to
// complete, the change feed after a revision, the conflict copy of a stale base, deletions with their base
// revision, the legal consent, and each fault switch.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/sha256.h"
#include "net/http_client.h"
#include "net/http_client_async.h"
#include "server/cloud_storage/cloud_download.h"
#include "server/cloud_storage/cloud_storage_fixture.h"
#include "server/cloud_sync/remote_item.h"
#include "support/cloud_fixture.h"

namespace tarvo::server::cloud_storage::testing {
namespace {

using nlohmann::json;

// Drives the loopback cloud's item store with the real client calls and checks the JSON and errors
// that come back. One helper sends a single request on the session that the base fixture signed
// in; another chains init, the chunk sends and complete on top of it. The tests feed ids and
// revisions from one reply into the next request, so the steps inside a test depend on their
// order. The fault test changes the replies by switches on the shared cloud object and clears them
// again after each use.
class CloudStorageStore : public CloudStorageTest {
 public:  // the fault rows' checks call these
  CloudResult<json> call(net::HttpMethod method, std::string path, std::optional<json> body = std::nullopt) {
    return run(send_cloud_storage_request(session_, method, std::move(path), std::move(body)));
  }
  // The seventeen keys of an upload description, null where absent.
  static json init_body(const std::string& key, const std::string& content, std::optional<std::string> base,
                        const std::string& request_id) {
    json body = json::object();
    // Every key is set to null before the known ones are overwritten, so a field nobody fills
    // still goes out as an explicit null instead of missing from the object.
    for (const char* name :
         {"clientRequestId", "item", "category", "logicalKey", "originalLogicalKey", "copyKind",
          "parentCategory", "parentLogicalKey", "legacyContentSha256", "sourceMessageId", "artifactId",
          "originType", "displayName", "baseRevision", "contentSha256", "sizeBytes", "chunkCount"})
      body[name] = nullptr;
    body["clientRequestId"] = request_id;
    body["category"] = "employee";
    body["logicalKey"] = key;
    body["displayName"] = "小王";
    // Without a base the key stays null, which marks a first upload; with one, it names the
    // revision the new content was made from.
    if (base) body["baseRevision"] = *base;
    body["contentSha256"] = sha256_hex(content);
    body["sizeBytes"] = content.size();
    body["chunkCount"] = content.empty() ? 0 : 1;
    return body;
  }
  // init, one chunk per piece, complete: the completion's value.
  CloudResult<json> upload(const std::string& key, const std::vector<std::string>& pieces,
                           std::optional<std::string> base, const std::string& request_id) {
    // The digest and size sent with init cover the whole content, so the pieces are joined before
    // the first request.
    std::string content;
    for (const auto& piece : pieces) content += piece;
    auto init = call(net::HttpMethod::post, "uploads/init", init_body(key, content, base, request_id));
    if (!init) return init;
    // Init can answer that the upload is already finished and carry the completion itself. There
    // is nothing to send then, so the result has the same shape as that of a complete call. A
    // reply without a status falls through to the chunk path.
    if (init->value("status", "") == "completed") return (*init)["completion"];
    // The id must be there: for a missing key this lookup yields null, and converting null to a
    // string throws. That is why the row for an init without id sends init directly and does not
    // go through this helper.
    const std::string id = (*init)["id"];
    // Chunks are numbered from 0 in the order of the pieces. The first failed send is returned as
    // it is and complete is not called, so a caller sees the chunk's own error.
    for (std::size_t n = 0; n < pieces.size(); ++n) {
      auto sent =
          run(upload_item_content(session_, "uploads/" + id + "/chunks/" + std::to_string(n), pieces[n]));
      if (!sent) return sent;
    }
    return call(net::HttpMethod::post, "uploads/" + id + "/complete", json::object());
  }
};

// Builds one history for the key e1: r1 without a base, r2 on base r1, then a third content that
// again names r1. Each check relies on the revisions the earlier steps left behind.
TEST_F(CloudStorageStore, UploadThenTheFeedAfterARevision) {
  auto first = upload("e1", {"{\"a\":", "1}"}, std::nullopt, "req-1");
  ASSERT_TRUE(first) << first.error().text();
  auto done = cloud_sync::upload_response_from_json(*first);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_FALSE(done->conflict_preserved);
  // Searching from position 0 for a match at 0 is a prefix test. The prefix has 7 characters, so a
  // size of 31 leaves 24 for the rest of the id.
  EXPECT_EQ(done->item.id.rfind("csitem_", 0), 0u);
  EXPECT_EQ(done->item.id.size(), 31u);
  // The two pieces join to {"a":1}, and the item's digest is that of the joined text, not of
  // either piece.
  EXPECT_EQ(done->item.content_sha256, sha256_hex("{\"a\":1}"));
  const std::string r1 = done->item.revision;

  // The same request again, and an init that repeats the current revision, finish without a new revision.
  auto again = upload("e1", {"{\"a\":1}"}, std::nullopt, "req-1");
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["item"]["revision"], r1);
  // This has a new request id, so the unchanged revision comes from equal content on the current
  // base and not from recognising a repeated request.
  auto same = upload("e1", {"{\"a\":1}"}, r1, "req-2");
  ASSERT_TRUE(same);
  EXPECT_EQ((*same)["item"]["revision"], r1);

  // Changed content on the current base updates the item in place: the revision moves from r1 to
  // r2, and the full feed below still lists one item.
  auto second = upload("e1", {"{\"a\":2}"}, r1, "req-3");
  ASSERT_TRUE(second) << second.error().text();
  const std::string r2 = (*second)["item"]["revision"];
  EXPECT_NE(r2, r1);
  auto all = call(net::HttpMethod::get, "changes");
  ASSERT_TRUE(all);
  EXPECT_EQ((*all)["items"].size(), 1u);
  EXPECT_EQ((*all)["latestRevision"], r2);
  EXPECT_EQ((*all)["items"][0]["sourceDeviceId"], session_.device_id);
  // The bound is exclusive. Asking for changes after r2, the latest revision, gives an empty list
  // and no further page.
  auto after = call(net::HttpMethod::get, "changes?afterRevision=" + r2);
  ASSERT_TRUE(after);
  EXPECT_TRUE((*after)["items"].empty());
  EXPECT_EQ((*after)["hasMore"], false);

  // A complete over a stale base keeps the content as a conflict copy under its own id and key.
  auto stale = upload("e1", {"{\"a\":3}"}, r1, "req-4");
  ASSERT_TRUE(stale) << stale.error().text();
  auto copy = cloud_sync::upload_response_from_json(*stale);
  ASSERT_TRUE(copy);
  EXPECT_TRUE(copy->conflict_preserved);
  EXPECT_NE(copy->item.id, done->item.id);
  EXPECT_EQ(copy->item.logical_key, ".cloud-conflicts/" + copy->item.id + "/e1");
  EXPECT_EQ(copy->item.copy_kind, "conflict");
  EXPECT_TRUE(copy->item.has_conflict);
  EXPECT_FALSE(copy->item.original_logical_key);
  // The stale upload adds one entry after r2, not two.
  auto listed = call(net::HttpMethod::get, "changes?afterRevision=" + r2);
  ASSERT_TRUE(listed);
  ASSERT_EQ((*listed)["items"].size(), 1u);
  EXPECT_EQ((*listed)["hasConflicts"], true);
}

// Follows one item through a refused deletion, an accepted one and a restore. The refused deletion
// must leave the item alone, or the next one would have nothing to delete.
TEST_F(CloudStorageStore, DeletionsNeedTheCurrentBaseAndShowInTheFeed) {
  auto made = upload("e2", {"x"}, std::nullopt, "req-d");
  ASSERT_TRUE(made);
  const std::string id = (*made)["item"]["id"], revision = (*made)["item"]["revision"];
  auto stale = call(net::HttpMethod::del, "items/" + id + "?baseRevision=0");
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().gateway->status, 409);
  // This deletion names no base and is accepted; the 409 above came from naming one that is not
  // current.
  ASSERT_TRUE(call(net::HttpMethod::del, "items/" + id + "?retainLocal=true"));
  // The feed is read from the upload's own revision, so the item shows up here only if its
  // deletion counts as a later change.
  auto feed = call(net::HttpMethod::get, "changes?afterRevision=" + revision);
  ASSERT_TRUE(feed);
  EXPECT_EQ((*feed)["deletedItemIds"], json::array({id}));
  EXPECT_EQ((*feed)["retainLocalDeletedItemIds"], json::array({id}));
  EXPECT_EQ((*feed)["deletedItems"][0]["category"], "employee");
  ASSERT_TRUE(call(net::HttpMethod::post, "items/" + id + "/restore", json::object()));
  auto page = call(net::HttpMethod::get, "items/page");
  ASSERT_TRUE(page);
  EXPECT_EQ((*page)["items"].size(), 1u);
  // The size of a JSON object is its number of keys, so each listed item carries nineteen fields.
  EXPECT_EQ((*page)["items"][0].size(), 19u);

  // Deleting and restoring work on the same stored record; a restore does not add a second one.
  EXPECT_EQ(cloud_->stored_item_records().size(), 1u);
}

TEST_F(CloudStorageStore, LegalConsentIsAcceptedUntilScriptedOrDecided) {
  const std::string status_url = cloud_->base_url() + "/v1/legal/requirements/cloud_storage_consent/status";
  // The consent address is outside the storage session's calls, so the request and its bearer
  // header are built by hand. The key is fetched to the end while the arguments are evaluated,
  // before the outer run starts.
  auto status = [&] {
    net::HttpClient client;
    auto r = run(net::async_send(
        client, net::HttpRequest::get(status_url + "?locale=zh-CN").header("Authorization", "Bearer " + key_now())));
    // An ASSERT returns without a value and cannot be used in a lambda that returns a string. A
    // failed request is reported here and gives an empty status below.
    EXPECT_TRUE(r);
    return r ? json::parse(r->text())["data"]["status"].get<std::string>() : std::string();
  };
  EXPECT_EQ(status(), "accepted");
  cloud_->set_legal_consent_status("declined");
  EXPECT_EQ(status(), "declined");
  net::HttpClient client;
  // A posted decision replaces the scripted "declined", and the cloud records it once.
  auto decided = run(net::async_send(
      client,
      net::HttpRequest::make(net::HttpMethod::post,
                             cloud_->base_url() + "/v1/legal/requirements/cloud_storage_consent/decisions")
          .header("Authorization", "Bearer " + key_now())
          .json(R"({"action":"accepted"})")));
  ASSERT_TRUE(decided);
  EXPECT_EQ(decided->status(), 200);
  EXPECT_EQ(status(), "accepted");
  EXPECT_EQ(cloud_->legal_decisions().size(), 1u);
}

TEST_F(CloudStorageStore, FaultSwitches) {
  // Two items with a page size of one leave something behind the first page, which the rows that
  // expect hasMore look for.
  auto made = upload("e3", {"abc"}, std::nullopt, "req-f");
  ASSERT_TRUE(made);
  ASSERT_TRUE(upload("e4", {"def"}, std::nullopt, "req-g"));
  cloud_->set_storage_page_size(1);
  struct Row {
    const char* what;
    test::StorageFaults faults;
    std::function<void(CloudStorageStore&)> check;
  };
  test::StorageFaults bucket;
  bucket.memory_bucket_limit_on_init = true;
  test::StorageFaults chunk;
  // The row uploads a single piece, so chunk 0 is the one that has to fail.
  chunk.failing_chunk = 0;
  test::StorageFaults unmoved;
  unmoved.unmoved_latest_revision = true;
  test::StorageFaults cursor;
  cursor.empty_next_cursor = true;
  test::StorageFaults null_items;
  null_items.null_items = true;
  test::StorageFaults no_id;
  no_id.init_without_id = true;
  test::StorageFaults no_completion;
  no_completion.completed_without_completion = true;
  const Row rows[] = {
      {"memory bucket limit", bucket,
       [](CloudStorageStore& t) {
         auto r = t.call(net::HttpMethod::post, "uploads/init", init_body("e5", "z", std::nullopt, "r5"));
         ASSERT_FALSE(r);
         EXPECT_EQ(r.error().gateway->status, 409);
         EXPECT_EQ(r.error().gateway->code, "memory_bucket_limit");
       }},
      {"failing chunk", chunk,
       [](CloudStorageStore& t) {
         auto r = t.upload("e5", {"z"}, std::nullopt, "r5");
         ASSERT_FALSE(r);
         EXPECT_EQ(r.error().gateway->status, 503);
       }},
      {"unmoved latest revision", unmoved,
       [](CloudStorageStore& t) {
         // The reply claims more changes while its latest revision equals the one asked for, so a
         // reader that trusts hasMore alone would ask the same question again.
         auto r = t.call(net::HttpMethod::get, "changes?afterRevision=1");
         ASSERT_TRUE(r);
         EXPECT_EQ((*r)["latestRevision"], "1");
         EXPECT_EQ((*r)["hasMore"], true);
       }},
      {"empty next cursor", cursor,
       [](CloudStorageStore& t) {
         auto r = t.call(net::HttpMethod::get, "items/page");
         ASSERT_TRUE(r);
         EXPECT_EQ((*r)["nextCursor"], "");
         EXPECT_EQ((*r)["hasMore"], true);
       }},
      {"null items", null_items,
       [](CloudStorageStore& t) {
         // The list is null here, not an empty array, so a reader cannot assume it has something
         // to iterate.
         EXPECT_EQ((*t.call(net::HttpMethod::get, "items/page"))["items"], nullptr);
         EXPECT_EQ((*t.call(net::HttpMethod::get, "changes"))["items"], nullptr);
       }},
      {"init without id", no_id,
       [](CloudStorageStore& t) {
         auto r = t.call(net::HttpMethod::post, "uploads/init", init_body("e6", "y", std::nullopt, "r6"));
         ASSERT_TRUE(r);
         EXPECT_FALSE(r->contains("id"));
       }},
      {"completed without completion", no_completion,
       [](CloudStorageStore& t) {
         // Repeats the request id, key and content that finished at the top of the test, which is
         // what makes init answer "completed". The lookup of the completion gives null for an
         // absent key as well.
         auto r =
             t.call(net::HttpMethod::post, "uploads/init", init_body("e3", "abc", std::nullopt, "req-f"));
         ASSERT_TRUE(r);
         EXPECT_EQ((*r)["status"], "completed");
         EXPECT_EQ((*r)["completion"], nullptr);
       }},
  };
  // A failed ASSERT inside a check leaves only that lambda, so the switches are still cleared and
  // the remaining rows still run.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    cloud_->set_storage_faults(row.faults);
    row.check(*this);
    cloud_->set_storage_faults({});
  }

  // The content faults: a digest header that is not the content's; a late head is still served.
  auto item = cloud_sync::remote_item_from_json((*made)["item"]);
  ASSERT_TRUE(item);
  // Reads the header once without a fault, so the wrong digest below can be put down to the
  // switch.
  auto right = run(cloud_storage_download_request(session_, item_content_path(item->id)));
  ASSERT_TRUE(right);
  EXPECT_EQ(right->stream.head().headers.get("X-Tarvo-Content-SHA256"), sha256_hex("abc"));
  test::StorageFaults digest;
  digest.wrong_digest = true;
  cloud_->set_storage_faults(digest);
  auto wrong = run(cloud_storage_download_request(session_, item_content_path(item->id)));
  ASSERT_TRUE(wrong);
  // The value has the 64 characters of a hex SHA-256 but does not match "abc". The request still
  // succeeds, so at this level the header is passed on without being compared with the content.
  EXPECT_EQ(wrong->stream.head().headers.get("X-Tarvo-Content-SHA256"), std::string(64, '0'));
  test::StorageFaults late;
  late.late_head = std::chrono::milliseconds(50);
  cloud_->set_storage_faults(late);
  auto slow = run(download_item_content(*item, session_, tarvo_home() / "sync-root"));
  ASSERT_TRUE(slow) << slow.error().text();
  // The download result is a variant, and std::get throws unless this one ended as bytes in
  // memory.
  EXPECT_EQ(std::get<DownloadedBytes>(*slow).bytes, "abc");
  cloud_->set_storage_faults({});
}

}  // namespace
}  // namespace tarvo::server::cloud_storage::testing
