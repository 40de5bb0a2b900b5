// The per-item work of a sync cycle against the loopback cloud: the stability gate and request ids, the
// upload transaction with its chunks, faults and aborts, the work list, and whole cycles of two devices
// of one account moving an item both ways, including its deletion.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/async/task.h"
#include "common/sha256.h"
#include "runtime/employee/employee_record.h"
#include "runtime/employee/store.h"
#include "runtime/employee/template_store.h"
#include "server/cloud_storage/cloud_storage_fixture.h"
#include "server/cloud_sync/apply_lock.h"
#include "server/cloud_sync/cloud_sync_activity.h"
#include "server/cloud_sync/reconcile_items.h"
#include "server/cloud_sync/remote_listing.h"
#include "server/cloud_sync/sync_cycle.h"
#include "server/cloud_sync/sync_state_file.h"
#include "server/cloud_sync/upload_pipeline.h"
#include "storage/file_store/file_store.h"
#include "storage/file_store/stored_message.h"
#include "storage/text_io.h"
#include "support/cloud_fixture.h"
#include "support/test_home.h"

namespace tarvo::server::cloud_sync {
namespace {

namespace cs = cloud_storage;
namespace fs = std::filesystem;
using nlohmann::json;

// The order of the moves matters: logical_key copies the key before display_name takes it, and the
// hash and size are read before the content is moved. Tests that need an item backed by a file
// clear the content afterwards and keep this hash and size as the result of the scan.
LocalSyncItem bytes_item(std::string category, std::string key, std::string content) {
  LocalSyncItem item;
  item.category = std::move(category);
  item.logical_key = key;
  item.display_name = std::move(key);
  item.content_sha256 = sha256_hex(content);
  item.size_bytes = content.size();
  item.content = std::move(content);
  return item;
}

TEST(UploadPipeline, StabilityGateOpensAfterTheCategoryWindow) {
  // Times are in milliseconds, so a window of 300'000 is five minutes and one of 120'000 is two.
  constexpr std::uint64_t t = 1'000'000;
  struct Row {
    const char* key;
    std::vector<std::pair<std::uint64_t, const char*>> sightings;  // time, fingerprint
    bool force;
    bool prompt;
    // One answer for each sighting in order; the two lists must have the same length because they
    // are read with one index.
    std::vector<bool> ready;
  };
  // The window is inclusive: a memory item is held at 299'999 ms and let through at 300'000. In
  // the second row the edit arrives at t + 200'000, so t + 300'000 is only 100'000 into the new
  // window and t + 500'000 completes it. The prompt flag lets an employee through at its first
  // sighting but not a skill, while force lets the skill through.
  const Row rows[] = {
      {"memory\nm", {{t, "a"}, {t + 299'999, "a"}, {t + 300'000, "a"}}, false, false, {false, false, true}},
      // An edit seen at t + 200000 starts the window again.
      {"memory\nm",
       {{t, "a"}, {t + 200'000, "b"}, {t + 300'000, "b"}, {t + 500'000, "b"}},
       false,
       false,
       {false, false, false, true}},
      {"employee\ne", {{t, "a"}, {t + 120'000, "a"}}, false, false, {false, true}},
      {"employee\ne", {{t, "a"}}, false, true, {true}},
      {"skill\ns", {{t, "a"}}, false, true, {false}},
      {"skill\ns", {{t, "a"}}, true, false, {true}},
      // A clock that went back counts as no time passed.
      {"schedule\ns", {{t, "a"}, {t - 5, "a"}}, false, false, {false, false}},
  };
  for (const auto& row : rows) {
    // Each row starts from an empty state, because the gate remembers earlier sightings in
    // pending_uploads and the rows share keys.
    SyncState state;
    for (std::size_t i = 0; i < row.sightings.size(); ++i)
      EXPECT_EQ(pending_upload_ready(state, row.key, row.sightings[i].second, row.sightings[i].first,
                                     row.force, row.prompt),
                row.ready[i])
          << row.key << " sighting " << i;
    // The first sighting is kept even when an edit restarts the window, as in the second row, or
    // the clock goes back. It therefore cannot be the time from which the window is measured after
    // an edit.
    EXPECT_EQ(state.pending_uploads.at(row.key).first_seen_at_ms, t) << row.key;
  }
}

TEST(UploadPipeline, RequestIdIsKeptUntilTheRequestChanges) {
  SyncState state;
  // An id belongs to a pending entry: for a key the gate has not yet recorded there is nothing to
  // attach it to, so none is given. That is why pending_upload_ready() is called before the first
  // real request for an id.
  EXPECT_FALSE(upload_request_id(state, "memory\nm", "r1"));
  const LocalSyncItem item = bytes_item("memory", "m", "text");
  const std::string item_fp =
      upload_descriptor_fingerprint(item, item.content_sha256, std::nullopt, std::nullopt);
  ASSERT_FALSE(pending_upload_ready(state, "memory\nm", item_fp, 1, false, false));
  // The request's fingerprint covers the cloud item and base revision as well as the content, so
  // the same text sent on revision 1 and on revision 2 makes two different requests.
  const std::string at_r1 = upload_descriptor_fingerprint(item, item.content_sha256, "csitem_x", "1");
  const std::string at_r2 = upload_descriptor_fingerprint(item, item.content_sha256, "csitem_x", "2");
  EXPECT_NE(at_r1, at_r2);
  EXPECT_NE(item_fp, at_r1);
  // The first request for a fingerprint creates the id, in the 36 characters of a textual UUID,
  // and stores it in the entry. Asking again with the same fingerprint returns the stored one, so
  // a repeated attempt carries the same id.
  const std::string first = upload_request_id(state, "memory\nm", at_r1).value();
  EXPECT_EQ(first.size(), 36u);
  EXPECT_EQ(upload_request_id(state, "memory\nm", at_r1).value(), first);
  // A changed base revision is enough to replace the id, although the content is the same.
  const std::string renewed = upload_request_id(state, "memory\nm", at_r2).value();
  EXPECT_NE(renewed, first);
  // A new version of the item drops the id: the next request gets a fresh one.
  ASSERT_FALSE(pending_upload_ready(state, "memory\nm", "other", 2, false, false));
  // Sighting a new version clears the stored id, so the old one cannot be reused even if the next
  // request has the fingerprint it was issued for, which is the case here with at_r2.
  EXPECT_TRUE(state.pending_uploads.at("memory\nm").request_id.empty());
  EXPECT_NE(upload_request_id(state, "memory\nm", at_r2).value(), renewed);
}

// The exact text is compared, so an added, dropped or renamed member fails the test. Absent values
// are written as null, except copyKind, which is an empty string. nlohmann::json sorts object
// keys, which gives the byte order. The payload names only the conversation \"conv\"; the parent
// category comes from the item being an artifact.
TEST(UploadPipeline, DescriptorKeepsEveryKeyInByteOrder) {
  LocalSyncItem item = bytes_item("artifact", "conv/a.txt", "x");
  item.artifact = LocalArtifactPayload{"conv", "file1", "tool_generated", std::nullopt, std::nullopt};
  const json descriptor = upload_descriptor(item, item.content_sha256, std::nullopt, std::nullopt);
  EXPECT_EQ(
      descriptor.dump(),
      R"({"artifactId":"file1","baseRevision":null,"category":"artifact","chunkCount":1,"contentSha256":")" +
          item.content_sha256 +
          R"(","copyKind":"","displayName":"conv/a.txt","item":null,"legacyContentSha256":null,)"
          R"("logicalKey":"conv/a.txt","originType":"tool_generated","originalLogicalKey":null,)"
          R"("parentCategory":"conversation","parentLogicalKey":"conv","sizeBytes":1,"sourceMessageId":null})");
  // The count is the size divided by 8'388'608, rounded up: an empty item has no chunk, a full
  // chunk stays one, and a single byte more makes two.
  EXPECT_EQ(upload_chunk_count(0), 0u);
  EXPECT_EQ(upload_chunk_count(8'388'608), 1u);
  EXPECT_EQ(upload_chunk_count(8'388'609), 2u);
}

TEST(UploadPipeline, MemoryBucketLimitAndPreservedCopyTests) {
  // Status and code must both match: 409 with another code and 429 with the right code are each
  // refused, and so is an error that carries only a message under a stage and no gateway answer.
  cs::CloudError limit = cs::CloudError::from(cs::GatewayHttpError{409, "memory_bucket_limit", "满", {}});
  cs::CloudError other = cs::CloudError::from(cs::GatewayHttpError{409, "revision_conflict", "x", {}});
  cs::CloudError status = cs::CloudError::from(cs::GatewayHttpError{429, "memory_bucket_limit", "x", {}});
  EXPECT_TRUE(is_memory_bucket_limit_error(limit));
  EXPECT_FALSE(is_memory_bucket_limit_error(other));
  EXPECT_FALSE(is_memory_bucket_limit_error(status));
  EXPECT_FALSE(
      is_memory_bucket_limit_error(staged_cloud_error("cloud_sync_stage=x", cs::CloudError::message("y"))));
  // Three outcomes are told apart. Without the preserved flag the result is an empty optional.
  // With the flag but the key that was sent, it is an error, since the copy could not be told from
  // the original. With a new key it is the copy's item.
  UploadResponse answer;
  answer.item.logical_key = "k";
  EXPECT_FALSE(check_preserved_copy(answer, "k").value());
  answer.conflict_preserved = true;
  EXPECT_EQ(check_preserved_copy(answer, "k").error().message(), kPreservedWithoutKeyText);
  answer.item.logical_key = "k (conflict)";
  EXPECT_EQ(check_preserved_copy(answer, "k").value()->logical_key, "k (conflict)");
}

// The first half compares the local hash with what the last sync recorded; the second half checks
// whether the cloud's link between a file and its conversation needs to be refreshed.
TEST(UploadPipeline, LocalChangeAndRelationTests) {
  RemoteItem remote;
  remote.revision = "3";
  remote.content_sha256 = "r";
  SyncedItem synced{"csitem_x", "3", "r", std::nullopt, false, "", std::nullopt};
  // With no sync record there is nothing to compare with, so the item counts as changed even when
  // its hash equals the cloud's.
  EXPECT_TRUE(local_changed_since_sync(nullptr, remote, "r"));
  EXPECT_FALSE(local_changed_since_sync(&synced, remote, "r"));
  EXPECT_TRUE(local_changed_since_sync(&synced, remote, "l"));
  // Once the record holds a separate local hash, that one is compared and not the cloud's: \"l\"
  // was a change against \"r\" a moment ago and is none now.
  synced.local_content_sha256 = "l";
  EXPECT_FALSE(local_changed_since_sync(&synced, remote, "l"));
  // A settled conflict copy stays unchanged whatever the local hash.
  remote.copy_kind = "conflict";
  synced.local_content_sha256.reset();
  EXPECT_FALSE(local_changed_since_sync(&synced, remote, "l"));

  LocalSyncItem file = bytes_item("artifact", "a", "x");
  file.artifact = LocalArtifactPayload{"conv", "file1", "tool_generated", std::nullopt, std::nullopt};
  RemoteItem cloud;
  cloud.category = "artifact";
  cloud.parent_category = "conversation";
  cloud.parent_logical_key = "conv";
  cloud.artifact_id = "file1";
  // Only the missing origin type makes the link outdated. A cloud item that names a different
  // conversation is not reported as outdated, although it differs from the local payload.
  EXPECT_TRUE(remote_relationship_outdated(file, cloud));  // no originType
  cloud.origin_type = "tool_generated";
  EXPECT_FALSE(remote_relationship_outdated(file, cloud));
  cloud.parent_logical_key = "another";
  EXPECT_FALSE(remote_relationship_outdated(file, cloud));
}

// Fixture for driving one upload at a time without a whole sync cycle. The storage is active for
// the logged-in account, and the guard taken from it goes with every upload.
class UploadTransaction : public cs::testing::CloudStorageTest {
 protected:
  void SetUp() override {
    CloudStorageTest::SetUp();
    storage_ = std::make_shared<storage::CurrentUserStorage>(tarvo_home());
    ASSERT_TRUE(storage_->activate(login_.tenant.id, login_.user.id));
    // Captured after activation, because the guard describes the account that is active in the
    // storage.
    guard_ = capture_account_guard(storage_).value();
  }
  void TearDown() override {
    storage_->deactivate();
    CloudStorageTest::TearDown();
  }
  // A fresh request id on every call keeps the cloud from answering one upload as a repeat of
  // another. The two empty arguments mean that there is no cloud item and no base revision, so the
  // upload creates an item.
  cs::CloudResult<UploadResponse> upload(const LocalSyncItem& item) {
    return run(upload_item(session_, guard_, item, new_request_id(), std::nullopt, std::nullopt));
  }
  // Pads a counter into the last group of a UUID: the first call ends in 000000000001. The counter
  // is static and runs on across the tests of the process, so nothing should depend on a
  // particular number.
  static std::string new_request_id() {
    static int n = 0;
    const std::string tail = std::to_string(++n);
    return "00000000-0000-4000-8000-" + std::string(12 - tail.size(), '0') + tail;
  }
  // Shortens the recorded requests to the upload routes and adds the body size for a PUT, as in
  // \"PUT uploads/up_2/chunks/0 8388608\". The list covers all requests so far; callers remember
  // its length to look at only the new ones.
  std::vector<std::string> upload_targets() const {
    std::vector<std::string> out;
    for (const auto& r : storage_requests())
      if (r.path.find("/uploads") != std::string::npos)
        out.push_back(r.method + " " + r.path.substr(r.path.find("/uploads") + 1) +
                      (r.method == "PUT" ? " " + std::to_string(r.body.size()) : ""));
    return out;
  }
  std::shared_ptr<storage::CurrentUserStorage> storage_;
  AccountGuard guard_;
};

TEST_F(UploadTransaction, ChunksFollowTheSize) {
  struct Row {
    std::uint64_t size;
    std::vector<std::string> requests;
  };
  // The upload ids up_1, up_2 and up_3 follow the order in which the uploads are started, so
  // moving or inserting a row changes the expected ids after it. An empty item goes straight from
  // init to complete.
  const Row rows[] = {
      {0, {"POST uploads/init", "POST uploads/up_1/complete"}},
      {8'388'608, {"POST uploads/init", "PUT uploads/up_2/chunks/0 8388608", "POST uploads/up_2/complete"}},
      {8'388'609,
       {"POST uploads/init", "PUT uploads/up_3/chunks/0 8388608", "PUT uploads/up_3/chunks/1 1",
        "POST uploads/up_3/complete"}},
  };
  std::size_t seen = 0;
  for (const auto& row : rows) {
    // The size is part of the key, so each row uploads a new item and not a new version of the
    // previous one.
    const auto item = bytes_item("artifact", "big-" + std::to_string(row.size), std::string(row.size, 'a'));
    auto answer = upload(item);
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_FALSE(answer->conflict_preserved);
    EXPECT_EQ(answer->item.content_sha256, item.content_sha256);
    EXPECT_EQ(answer->item.size_bytes, row.size);
    // Drops the requests of earlier rows by skipping the first `seen` entries, then moves `seen`
    // on for the next row.
    auto all = upload_targets();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(seen), all.end()),
              row.requests)
        << row.size;
    seen = all.size();
  }
}

TEST_F(UploadTransaction, FaultsEndUnderTheirStageAndAbortOnlyAfterChunks) {
  // One byte over a chunk gives chunks 0 and 1, so the failure set for chunk 1 comes after chunk 0
  // has been accepted.
  const auto item = bytes_item("memory", "m", std::string(8'388'609, 'b'));
  struct Row {
    test::StorageFaults faults;
    std::string stage;
    std::string cause;
    bool aborted;
  };
  test::StorageFaults bucket;
  bucket.memory_bucket_limit_on_init = true;
  test::StorageFaults no_id;
  no_id.init_without_id = true;
  test::StorageFaults chunk;
  chunk.failing_chunk = 1;
  // An empty cause means that the cause is not checked. The first two faults end before the client
  // has an upload id, so there is nothing to delete; the third leaves an open upload behind, which
  // must be aborted with a DELETE.
  const Row rows[] = {
      {bucket, std::string(kStageUploadInit), "", false},
      {no_id, std::string(kStageUploadInitResponse), "云端返回了无法识别的内容，请稍后重试", false},
      {chunk, std::string(kStageUploadChunk), "", true},
  };
  for (const auto& row : rows) {
    cloud_->set_storage_faults(row.faults);
    const auto before = upload_targets().size();
    auto answer = upload(item);
    ASSERT_FALSE(answer) << row.stage;
    // The error's text is the stage alone; what went wrong below it is the first of its causes.
    // Callers can still recognise the bucket limit through the stage, as checked below.
    EXPECT_EQ(answer.error().text(), row.stage);
    if (!row.cause.empty()) {
      EXPECT_EQ(answer.error().error.causes().front(), row.cause);
    }
    if (row.faults.memory_bucket_limit_on_init) {
      EXPECT_TRUE(is_memory_bucket_limit_error(answer.error()));
    }
    const auto targets = upload_targets();
    bool abort = false;
    bool complete = false;
    for (std::size_t i = before; i < targets.size(); ++i) {
      abort = abort || targets[i].starts_with("DELETE uploads/");
      complete = complete || targets[i].ends_with("/complete");
    }
    EXPECT_EQ(abort, row.aborted) << row.stage;
    EXPECT_FALSE(complete) << row.stage;
  }
  cloud_->set_storage_faults({});

  // The same request id after a completed upload: the init answers "completed" and nothing else is sent.
  const auto small = bytes_item("memory", "again", "same bytes");
  // Calls upload_item() directly, since upload() would make a new id and the second call must
  // repeat the first one's id with the same bytes.
  ASSERT_TRUE(run(upload_item(session_, guard_, small, "11111111-1111-4111-8111-111111111111", std::nullopt,
                              std::nullopt)));
  const auto before = upload_targets().size();
  auto repeated = run(upload_item(session_, guard_, small, "11111111-1111-4111-8111-111111111111",
                                  std::nullopt, std::nullopt));
  ASSERT_TRUE(repeated) << repeated.error().text();
  EXPECT_EQ(repeated->item.content_sha256, small.content_sha256);
  EXPECT_EQ(upload_targets().size(), before + 1);
}

TEST_F(UploadTransaction, FileRewrittenAfterTheScanIsAbortedNotCompleted) {
  const fs::path file = storage_->paths()->user_root / "artifact.bin";
  tarvo::testing::write_text_file(file, "scanned content");
  // The item carries the hash and size of the scanned text. Clearing the content and setting a
  // path makes the upload read the file, which by then holds 16 bytes where the scan saw 15.
  LocalSyncItem item = bytes_item("artifact", "a.bin", "scanned content");
  item.content.clear();
  item.local_path = file;
  tarvo::testing::write_text_file(file, "rewritten after!");
  auto answer = upload(item);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text(), kStageUploadChunk);
  EXPECT_EQ(answer.error().error.causes().front(), kChangedWhileSendingText);
  const auto targets = upload_targets();
  // back() below needs at least one element, so an empty list has to end the test here.
  ASSERT_FALSE(targets.empty());
  EXPECT_TRUE(targets.back().starts_with("DELETE uploads/")) << targets.back();
  for (const auto& t : targets) EXPECT_FALSE(t.ends_with("/complete")) << t;
}

// A file item is read in chunks no larger than the scan's size calls for; the chunks on the wire are those of
// the same bytes held in memory, and a file that changed in any way after the scan is never completed.
TEST_F(UploadTransaction, FileItemsSendTheScannedChunksAndRefuseAnyChange) {
  const fs::path file = storage_->paths()->user_root / "note.bin";
  struct Row {
    const char* what;
    std::string scanned;
    std::string on_disk;
    std::vector<std::size_t> chunks;  // sizes of the PUTs; none when the upload must be refused
  };
  // Exactly one full chunk; the rows take a byte off or add one to reach both sides of the limit.
  const std::string chunk(8'388'608, 'c');
  // The refused rows differ in how the change can be noticed. In \"grew past a chunk\" the scanned
  // chunk is intact on disk, so its size and bytes are as expected and only the data after the
  // scanned end gives the change away. In \"grew from empty\" there is no chunk to send, yet the
  // file must still be looked at. In \"same size, other bytes\" only the hash can tell.
  const Row rows[] = {
      {"empty", "", "", {}},
      {"one byte", "x", "x", {1}},
      {"one short of a chunk", chunk.substr(1), chunk.substr(1), {8'388'607}},
      {"a chunk", chunk, chunk, {8'388'608}},
      {"a chunk and a byte", chunk + "d", chunk + "d", {8'388'608, 1}},
      {"grew by a byte", "scanned", "scanned!", {}},
      {"grew from empty", "", "x", {}},
      {"grew past a chunk", chunk, chunk + "d", {}},
      {"shrank", "scanned", "scan", {}},
      {"emptied", "scanned", "", {}},
      {"same size, other bytes", "scanned", "SCANNED", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Derived from the two texts and not stored in the row, so a new row cannot contradict itself.
    const bool refused = row.scanned != row.on_disk;
    LocalSyncItem item = bytes_item("artifact", std::string("file-") + row.what, row.scanned);
    item.content.clear();
    item.local_path = file;
    tarvo::testing::write_text_file(file, row.on_disk);
    const auto before = upload_targets().size();
    auto answer = upload(item);
    const auto all = upload_targets();
    std::vector<std::size_t> puts;
    bool completed = false;
    // Starts after the requests of earlier rows. The body size is the number after the last space,
    // as upload_targets() writes it.
    for (auto it = all.begin() + static_cast<std::ptrdiff_t>(before); it != all.end(); ++it) {
      if (it->starts_with("PUT ")) puts.push_back(std::stoul(it->substr(it->rfind(' ') + 1)));
      completed = completed || it->ends_with("/complete");
    }
    EXPECT_EQ(completed, !refused);
    // For a refused row the chunk sizes are not compared: chunks may have gone out before the
    // change was noticed. What counts is that no complete was sent and that the cause names the
    // change.
    if (refused) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().error.causes().front(), kChangedWhileSendingText);
      continue;
    }
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ(answer->item.content_sha256, item.content_sha256);
    EXPECT_EQ(puts, row.chunks);
  }
}

TEST(ReconcileWorkList, UnionNarrowedByTheOptionsInByteOrder) {
  // Each key enters from a different source: a local item, a held key, the remote index, a sync
  // record and a pending upload. Two must stay out: the schedule, whose category is not selected,
  // and skill \"gone\", whose deletion in the cloud is already pending although its record
  // remains.
  CycleLocalView view;
  view.local_map["skill\nb"] = bytes_item("skill", "b", "x");
  view.scan.held_keys.insert("skill\nheld");
  RemoteIndex remote;
  remote["memory\na"].id = "csitem_a";
  SyncState state;
  state.items["employee\nold"] = SyncedItem{"csitem_old", "1", "h", std::nullopt, false, "", std::nullopt};
  state.items["schedule\nunselected"] =
      SyncedItem{"csitem_u", "1", "h", std::nullopt, false, "", std::nullopt};
  state.pending_uploads["skill\npending"] = PendingUpload{"f", 1, 1, "", ""};
  state.items["skill\ngone"] = SyncedItem{"csitem_gone", "1", "h", std::nullopt, false, "", std::nullopt};
  state.pending_cloud_delete_keys["skill\ngone"] = "csitem_gone";
  const std::unordered_set<std::string> selected{"skill", "memory", "employee"};
  EXPECT_EQ(
      build_work_list(view, remote, state, selected, {}),
      (std::vector<std::string>{"employee\nold", "memory\na", "skill\nb", "skill\nheld", "skill\npending"}));
  // An id is looked up both in the remote index (csitem_a) and in the sync records (csitem_old).
  // Keys that have no cloud id, such as the new local skill, drop out.
  WorkListOptions ids;
  ids.item_ids = std::set<std::string>{"csitem_a", "csitem_old"};
  EXPECT_EQ(build_work_list(view, remote, state, selected, ids),
            (std::vector<std::string>{"employee\nold", "memory\na"}));
  // This option narrows by key and not by cloud id, so it can pick a local item that has never
  // been uploaded.
  WorkListOptions retained;
  retained.retained = std::set<std::string>{"skill\nb"};
  EXPECT_EQ(build_work_list(view, remote, state, selected, retained), (std::vector<std::string>{"skill\nb"}));
  // The revision is percent-encoded for the query: \"+\" becomes %2B and the space %20. Left as it
  // is, a \"+\" could be read as a space and the base revision would no longer match.
  EXPECT_EQ(remote_delete_path("csitem_a", "1+2 3"), "items/csitem_a?baseRevision=1%2B2%203");
}

// The "ask" mode keeps what this device has to send, or what it already holds under other keys; a change
// only the cloud made waits for the user's confirmation.
TEST(ReconcileWorkList, AskModeKeepsOutboundWorkAndWhatIsHeldHereUnderOtherKeys) {
  // Nothing is written here, so whatever the function finds on this device it finds through the
  // local view and not in this folder.
  tarvo::testing::TempDir root;
  struct Row {
    const char* what;
    std::string key;
    std::optional<std::string> local_hash;  // none: no local item
    std::optional<std::string> remote_revision;
    std::optional<SyncedItem> synced;
    bool kept;
  };
  // The common starting point: this device last synced item csitem_x at revision 1 with hash h1.
  // In each row a local hash of h2 means an edit here, no hash means that there is no local item,
  // and remote revision 2 means that the cloud moved on.
  const SyncedItem synced1{"csitem_x", "1", "h1", std::nullopt, false, "", std::nullopt};
  SyncedItem other_id = synced1;
  other_id.item_id = "csitem_other";
  // A local edit or deletion is kept only while the cloud is still at the recorded revision and
  // item id. \"edited here\" has h2 against revision 1 and goes out; \"edited on both\" has h2
  // against revision 2 and waits. In \"the record names another item\" the revisions agree, but
  // the record belongs to a different id and so is no base. The same hash with another display
  // name counts as a rename and goes out.
  const Row rows[] = {
      {"new here", "skill\nnew", "h1", std::nullopt, std::nullopt, true},
      {"edited here", "skill\nedited", "h2", "1", synced1, true},
      {"only the cloud changed", "skill\ncloud", "h1", "2", synced1, false},
      {"edited on both", "skill\nboth", "h2", "2", synced1, false},
      {"deleted here", "skill\ngone", std::nullopt, "1", synced1, true},
      {"deleted here, changed in the cloud", "skill\ngone2", std::nullopt, "2", synced1, false},
      {"the record names another item", "skill\nreissued", "h2", "1", other_id, false},
      {"new in the cloud", "skill\nfresh", std::nullopt, "1", std::nullopt, false},
      {"renamed here", "skill\nrenamed", "h1", "1", synced1, true},
      {"legacy migrated to keys held here", "memory\nlegacy", std::nullopt, "1", std::nullopt, true},
      {"legacy migrated to keys not here", "memory\nlegacy-away", std::nullopt, "1", std::nullopt, false},
      {"file of a skill folder held here", "skill\nwriter/docs/a.md", std::nullopt, "1", std::nullopt, true},
      {"file of a skill folder not here", "skill\npoet/a.md", std::nullopt, "1", std::nullopt, false},
  };
  CycleLocalView view;
  RemoteIndex remote;
  SyncState state;
  std::vector<std::string> keys;
  std::vector<std::string> expected;
  // Expected keys are collected in row order, so the comparison also requires the function to keep
  // the order of the keys it was given.
  for (const auto& row : rows) {
    keys.push_back(row.key);
    if (row.kept) expected.push_back(row.key);
    const auto lf = row.key.find('\n');
    if (row.local_hash) {
      LocalSyncItem item = bytes_item(row.key.substr(0, lf), row.key.substr(lf + 1), "x");
      // Replaces the real hash with the row's short one, so that it can equal the h1 in the sync
      // record and in the cloud item.
      item.content_sha256 = *row.local_hash;
      view.local_map[row.key] = item;
    }
    if (row.remote_revision) {
      RemoteItem& item = remote[row.key];
      // All the cloud items share one id and one hash. The revision is therefore the only sign of
      // a cloud change, and a differing id can only come from the sync record.
      item.id = "csitem_x";
      item.category = row.key.substr(0, lf);
      item.logical_key = row.key.substr(lf + 1);
      item.display_name = row.key == "skill\nrenamed" ? "old name" : item.logical_key;
      item.revision = *row.remote_revision;
      item.content_sha256 = "h1";
    }
    if (row.synced) state.items[row.key] = *row.synced;
  }
  // These two items are not in the key list. They are what the legacy rows refer to: the folder
  // \"writer\" covers writer/docs/a.md, while nothing covers poet/a.md.
  view.local_map["skill\nwriter"] = bytes_item("skill", "writer", "w");
  view.local_map["memory\nproject-v2/p/a.md"] = bytes_item("memory", "project-v2/p/a.md", "a");
  // A legacy memory item counts as held here only if all the keys it was split into are present.
  // The first needs just a.md and is kept; the second also needs b.md, which is not in the local
  // map, and is left out.
  view.scan.legacy_migrations["memory\nlegacy"] =
      LegacyMemoryReplace{{"memory\nproject-v2/p/a.md"}, std::nullopt, false};
  view.scan.legacy_migrations["memory\nlegacy-away"] =
      LegacyMemoryReplace{{"memory\nproject-v2/p/a.md", "memory\nproject-v2/p/b.md"}, std::nullopt, false};
  auto kept = keys_with_outbound_work(view, remote, state, keys, root.path());
  ASSERT_TRUE(kept) << kept.error().full_text();
  EXPECT_EQ(*kept, expected);

  // A conversation file whose only news is the cloud's relationship data is kept too.
  CycleLocalView artifact_view;
  // Hash, id, revision and display name agree on all sides, so none of the reasons in the table
  // above applies and only the link to the conversation is left to decide.
  LocalSyncItem file = bytes_item("artifact", "c1/f.txt", "f");
  file.artifact = LocalArtifactPayload{"c1", "a1", "tool_generated", std::nullopt, std::nullopt};
  artifact_view.local_map["artifact\nc1/f.txt"] = file;
  RemoteIndex artifact_remote;
  RemoteItem& linked = artifact_remote["artifact\nc1/f.txt"];
  linked.id = "csitem_f";
  linked.category = "artifact";
  linked.logical_key = "c1/f.txt";
  linked.display_name = "c1/f.txt";
  linked.revision = "3";
  linked.content_sha256 = file.content_sha256;
  linked.parent_category = "conversation";
  linked.parent_logical_key = "c1";
  linked.artifact_id = "a1";
  linked.origin_type = "tool_generated";
  SyncState artifact_state;
  artifact_state.items["artifact\nc1/f.txt"] =
      SyncedItem{"csitem_f", "3", file.content_sha256, std::nullopt, false, "", std::nullopt};
  auto refreshed = keys_with_outbound_work(artifact_view, artifact_remote, artifact_state,
                                           {"artifact\nc1/f.txt"}, root.path());
  ASSERT_TRUE(refreshed);
  EXPECT_EQ(*refreshed, (std::vector<std::string>{"artifact\nc1/f.txt"}));

  // A skill file whose path leaves its folder ends the cycle.
  RemoteIndex unsafe;
  RemoteItem& escape = unsafe["skill\nwriter/../x"];
  escape.id = "csitem_u";
  escape.category = "skill";
  escape.logical_key = "writer/../x";
  auto refused =
      keys_with_outbound_work(CycleLocalView{}, unsafe, SyncState{}, {"skill\nwriter/../x"}, root.path());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "云端相对路径不安全");
}

// Two devices of one account: each its own data home, both against the same loopback cloud.
class ReconcileDispatch : public cs::testing::CloudStorageTest {
 protected:
  void SetUp() override {
    CloudStorageTest::SetUp();
    // The homes are separate folders, so each device has its own files and sync state; both are
    // activated for the same tenant and user, which makes them devices of one account.
    a_ = std::make_shared<storage::CurrentUserStorage>(tarvo_home() / "device-a");
    b_ = std::make_shared<storage::CurrentUserStorage>(tarvo_home() / "device-b");
    ASSERT_TRUE(a_->activate(login_.tenant.id, login_.user.id));
    ASSERT_TRUE(b_->activate(login_.tenant.id, login_.user.id));
  }
  void TearDown() override {
    a_->deactivate();
    b_->deactivate();
    CloudStorageTest::TearDown();
  }
  // Returns the error to the caller, for tests that expect a cycle to fail. The others use
  // cycle().
  cs::CloudResult<SyncCycleSummary> cycle_result(const std::shared_ptr<storage::CurrentUserStorage>& device,
                                                 bool force, std::vector<std::string> types) {
    // Queued ahead of each cycle so that the cycle finds syncing switched on with exactly these
    // categories; one test can therefore sync different types from cycle to cycle.
    cloud_->queue_storage_answer(200, json{{"data", {{"mode", "on"}, {"selectedTypes", types}}}}.dump());
    SyncCycleOptions options;
    // Forcing lets a new or edited item go out without waiting for its stability window.
    options.force_apply = force;
    return run(cloud_sync_cycle(SyncCycleContext{device, auth_, consent_}, options));
  }
  // Reports a failed cycle with all its causes and carries on with an empty summary. ADD_FAILURE
  // is used because the ASSERT macros need a function that returns void.
  SyncCycleSummary cycle(const std::shared_ptr<storage::CurrentUserStorage>& device, bool force = true,
                         std::vector<std::string> types = {"skill", "employee"}) {
    auto summary = cycle_result(device, force, std::move(types));
    if (!summary) {
      std::string causes;
      for (const auto& cause : summary.error().error.causes()) causes += " / " + cause;
      ADD_FAILURE() << summary.error().text() << causes;
    }
    return summary.value_or(SyncCycleSummary{});
  }
  fs::path skill(const std::shared_ptr<storage::CurrentUserStorage>& device) {
    return device->paths()->user_root / "skills" / "demo" / "SKILL.md";
  }
  runtime::employee::EmployeeStore employees(const std::shared_ptr<storage::CurrentUserStorage>& device) {
    return runtime::employee::EmployeeStore(
        device->paths()->user_root / "employees",
        runtime::employee::employee_template_cache_root(device->paths()->home_root));
  }
  // Loads through a new store each time, so the result reflects the files as the last cycle left
  // them.
  runtime::employee::EmployeeRecord employee(const std::shared_ptr<storage::CurrentUserStorage>& device) {
    auto record = runtime::employee::load_employee(employees(device), "e1");
    EXPECT_TRUE(record) << (record ? "" : record.error().full_text());
    return record.value_or(runtime::employee::EmployeeRecord{});
  }
  // Both members are written every time. To change only one, the caller passes the old value of
  // the other, which is how the merge test edits different members on each side.
  void edit(const std::shared_ptr<storage::CurrentUserStorage>& device, std::string name,
            std::string description) {
    auto record = employee(device);
    record.name = std::move(name);
    record.description = std::move(description);
    ASSERT_TRUE(runtime::employee::write_employee_record(device->paths()->user_root / "employees", record));
  }
  // Counts requests whose \"METHOD target\" contains the text, over everything recorded so far.
  // Adding the bool adds 1 for a match. To check a single cycle, take the count before it and
  // compare the difference.
  std::size_t count(const std::string& needle) const {
    std::size_t n = 0;
    for (const auto& r : storage_requests())
      n += (r.method + " " + r.target).find(needle) != std::string::npos;
    return n;
  }
  class Accepted final : public ConsentStatusSource {
   public:
    async::Task<cs::CloudResult<json>> consent_status(cs::CloudStorageSession) override {
      co_return json{{"status", "accepted"}};
    }
  };
  std::shared_ptr<ConsentStatusSource> consent_ = std::make_shared<Accepted>();
  std::shared_ptr<storage::CurrentUserStorage> a_;
  std::shared_ptr<storage::CurrentUserStorage> b_;
};

TEST_F(ReconcileDispatch, AnItemTravelsBothWaysAndItsDeletionFollows) {
  // The front matter is the same in every version of the skill; only the line after it changes.
  const std::string kFront = "---\nname: demo\ndescription: A demo skill\n---\n";
  tarvo::testing::write_text_file(skill(a_), kFront + "first\n");
  // Not forced: a new skill waits for its quiet period and nothing is sent.
  auto waiting = cycle(a_, false);
  EXPECT_EQ(waiting.uploaded_item_count, 0u);
  EXPECT_EQ(waiting.pending_item_count, 1u);
  EXPECT_EQ(count("uploads/init"), 0u);

  auto sent = cycle(a_);
  EXPECT_EQ(sent.uploaded_item_count, 1u);
  ASSERT_EQ(cloud_->stored_item_records().size(), 1u);
  // A completed upload must take its entry out of the pending list, where the unforced cycle above
  // had put it.
  EXPECT_TRUE(read_sync_state(sync_state_file(a_->paths()->user_root)).pending_uploads.empty());

  // Nothing changed: no transfer of any kind.
  const auto before = storage_requests().size();
  // The cycle still talks to the cloud to list items; the loop below only rules out uploads,
  // content downloads and merges among the requests made after `before`.
  auto quiet = cycle(a_);
  EXPECT_EQ(quiet.unchanged_item_count, 1u);
  EXPECT_EQ(quiet.uploaded_item_count + quiet.downloaded_item_count, 0u);
  const auto requests = storage_requests();
  for (std::size_t i = before; i < requests.size(); ++i) {
    const auto& target = requests[i].target;
    EXPECT_EQ(target.find("uploads"), std::string::npos) << target;
    EXPECT_EQ(target.find("/content"), std::string::npos) << target;
    EXPECT_EQ(target.find("sync/merge"), std::string::npos) << target;
  }

  auto taken = cycle(b_);
  EXPECT_EQ(taken.downloaded_item_count, 1u);
  EXPECT_EQ(storage::read_file_bytes(skill(b_)).value(), kFront + "first\n");
  // Content just downloaded must not look like an edit made on B; otherwise B would send it
  // straight back.
  EXPECT_EQ(cycle(b_).unchanged_item_count, 1u);

  // An edit on A reaches B as a new revision of the same item.
  tarvo::testing::write_text_file(skill(a_), kFront + "second\n");
  EXPECT_EQ(cycle(a_).uploaded_item_count, 1u);
  // Still one record: the edit replaced the item's version and did not create a second item.
  ASSERT_EQ(cloud_->stored_item_records().size(), 1u);
  EXPECT_EQ(cycle(b_).downloaded_item_count, 1u);
  EXPECT_EQ(storage::read_file_bytes(skill(b_)).value(), kFront + "second\n");

  // Deleted on B: deleted in the cloud with B's synced revision as base, then on A.
  fs::remove_all(skill(b_).parent_path());
  // B has a sync record for the skill but no folder any more, and that pair is what makes it a
  // deletion. Without the record the cloud's item would be new to B and would be downloaded.
  EXPECT_EQ(cycle(b_).deleted_item_count, 1u);
  EXPECT_EQ(count("DELETE /v1/cloud-storage/items/"), 1u);
  EXPECT_EQ(cycle(a_).deleted_item_count, 1u);
  EXPECT_FALSE(fs::exists(skill(a_)));
  // A drops its record together with the file; a record left behind would describe an item that
  // exists on neither side.
  EXPECT_TRUE(read_sync_state(sync_state_file(a_->paths()->user_root)).items.empty());
}

TEST_F(ReconcileDispatch, AnItemInUseWaitsAndIsCountedBusy) {
  const std::string front = "---\nname: demo\ndescription: A demo skill\n---\n";
  tarvo::testing::write_text_file(skill(a_), front + "busy\n");
  // The client reports itself inactive and still names the skill as in use: the resource alone is
  // enough to hold the item.
  CloudSyncActivity activity;
  activity.client_id = "tab-1";
  activity.sequence = 1;
  activity.client_active = false;
  activity.busy_resources.push_back(CloudSyncBusyResource{"skill", "demo"});
  cloud_sync_activity_registry().report(activity, a_->scope_generation());
  auto busy = cycle(a_);
  // The registry is shared by the whole process, so the report is withdrawn right after the cycle,
  // with a higher sequence number than the one it replaces.
  activity.sequence = 2;
  activity.busy_resources.clear();
  cloud_sync_activity_registry().report(activity, a_->scope_generation());
  // cycle() forces by default, so this also shows that forcing skips the stability window but does
  // not override an item in use.
  EXPECT_EQ(busy.busy_item_count, 1u);
  EXPECT_TRUE(busy.deferred);
  EXPECT_EQ(busy.uploaded_item_count, 0u);
  EXPECT_EQ(count("uploads/init"), 0u);
  // A cycle that left an item behind stores no change cursor.
  EXPECT_FALSE(read_sync_state(sync_state_file(a_->paths()->user_root)).change_cursor);
  auto free = cycle(a_);
  EXPECT_EQ(free.busy_item_count, 0u);
  EXPECT_EQ(free.uploaded_item_count, 1u);
  EXPECT_FALSE(free.deferred);
}

// A conversation a run is working on is the run's: no cycle sends its half-written history or writes a
// cloud version over it, and once the run has let go the next cycle moves it either way.
TEST_F(ReconcileDispatch, AConversationInUseByARunWaitsForItsEnd) {
  // Appends one user message to conversation c1. The ids differ between calls while the time stays
  // the same, so messages are told apart by id.
  auto say = [](const std::shared_ptr<storage::CurrentUserStorage>& device, const std::string& id,
                const std::string& text) {
    storage::file_store::StoredMessage message;
    message.id = id;
    message.conversation_id = "c1";
    message.role = "user";
    message.content = text;
    message.created_at = "2026-12-01T10:00:00Z";
    ASSERT_TRUE(device->file_store()->append_message(message));
  };
  auto messages = [](const std::shared_ptr<storage::CurrentUserStorage>& device) {
    return device->file_store()->load_conversation_messages_json("c1").value().size();
  };
  // Takes or releases the conversation under the apply lock that the sync itself uses. The hold
  // names the conversation and not a device, so it stops the cycles of both devices in this
  // process.
  auto run_holds = [this](bool hold) {
    auto lock = sync_apply_lock();
    run(hold ? hold_conversation_from_sync(lock, "c1") : release_conversation_for_sync(lock, "c1"));
  };
  const std::vector<std::string> types{"conversation"};
  // Both devices begin with the same single message, so in each row below there is exactly one
  // change to move.
  ASSERT_TRUE(a_->file_store()->ensure_conversation("c1", "对话 c1"));
  say(a_, "m1", "hello");
  ASSERT_EQ(cycle(a_, true, types).uploaded_item_count, 1u);
  ASSERT_EQ(cycle(b_, true, types).downloaded_item_count, 1u);
  ASSERT_EQ(messages(b_), 1u);

  struct Row {
    const char* what;
    std::shared_ptr<storage::CurrentUserStorage> device;
    bool upload;  // else a download
  };
  // The rows depend on their order: the first ends with A uploading m2, and that upload is the
  // cloud version which the second row expects B to leave alone and then download.
  const Row rows[] = {{"the run's device sends nothing", a_, true},
                      {"no cloud version is written over it", b_, false}};
  for (const auto& row : rows) {
    if (row.upload) say(a_, "m2", "more");
    run_holds(true);
    auto held = cycle(row.device, true, types);
    // Released before the checks, so that the second cycle of the row runs with the conversation
    // free.
    run_holds(false);
    EXPECT_EQ(held.uploaded_item_count + held.downloaded_item_count, 0u) << row.what;
    EXPECT_EQ(held.busy_item_count, 1u) << row.what;
    EXPECT_TRUE(held.deferred) << row.what;
    auto moved = cycle(row.device, true, types);
    EXPECT_EQ(row.upload ? moved.uploaded_item_count : moved.downloaded_item_count, 1u) << row.what;
    EXPECT_FALSE(moved.deferred) << row.what;
  }
  // m1 from the setup and m2 from the first row: the version held back was written once and in
  // full.
  EXPECT_EQ(messages(b_), 2u);
}

TEST_F(ReconcileDispatch, EditsOnTwoDevicesMergeOrKeepBothVersions) {
  // This record is the common base of the later edits: name \"Ann\", description \"writes
  // reports\".
  runtime::employee::EmployeeRecord record;
  record.id = "e1";
  record.name = "Ann";
  record.description = "writes reports";
  ASSERT_TRUE(runtime::employee::write_employee_record(a_->paths()->user_root / "employees", record));
  ASSERT_EQ(cycle(a_).uploaded_item_count, 1u);
  ASSERT_EQ(cycle(b_).downloaded_item_count, 1u);
  EXPECT_EQ(employee(b_).name, "Ann");

  // Different members changed on each side: B combines them and commits the merge.
  edit(a_, "Anna", "writes reports");
  edit(b_, "Ann", "writes summaries");
  EXPECT_EQ(cycle(a_).uploaded_item_count, 1u);
  // Taken after A's upload, so the one init counted from here on is the one B makes for the merge.
  const auto inits_before = count("POST /v1/cloud-storage/uploads/init");
  // Against the base, A changed only the name and B only the description, so the result takes
  // \"Anna\" from one and \"writes summaries\" from the other. The merge counts as an upload and
  // as a download, because B commits it and also writes it locally.
  auto merged = cycle(b_);
  EXPECT_EQ(merged.uploaded_item_count, 1u);
  EXPECT_EQ(merged.downloaded_item_count, 1u);
  EXPECT_EQ(count("POST /v1/cloud-storage/sync/merge"), 1u);
  EXPECT_EQ(employee(b_).name, "Anna");
  EXPECT_EQ(employee(b_).description, "writes summaries");
  // A, unchanged since, takes the merged version in as it came: nothing goes back up, no init, no chunk,
  // no merge.
  const auto puts_before = count("PUT /v1/cloud-storage/uploads/");
  auto taken = cycle(a_);
  EXPECT_EQ(taken.downloaded_item_count, 1u);
  EXPECT_EQ(taken.uploaded_item_count, 0u);
  EXPECT_EQ(count("POST /v1/cloud-storage/sync/merge"), 1u);
  EXPECT_EQ(count("PUT /v1/cloud-storage/uploads/"), puts_before);
  EXPECT_EQ(count("POST /v1/cloud-storage/uploads/init"), inits_before + 1);
  EXPECT_EQ(employee(a_).name, "Anna");
  EXPECT_EQ(employee(a_).description, "writes summaries");
}

class SyncDeletions : public ReconcileDispatch {
 protected:
  // Deletes straight through the cloud's interface, as if from outside either device, so that both
  // of them learn of it in their next cycle. It takes the first record, hence the check that there
  // is exactly one.
  void delete_in_cloud(bool retain_local) {
    const auto records = cloud_->stored_item_records();
    ASSERT_EQ(records.size(), 1u);
    const std::string id = records.front()["id"];
    auto deleted = run(cs::send_cloud_storage_request(
        session_, net::HttpMethod::del, "items/" + id + (retain_local ? "?retainLocal=true" : ""),
        std::nullopt));
    ASSERT_TRUE(deleted) << deleted.error().text();
  }
};

TEST_F(SyncDeletions, CloudDeletionKeepingLocalCopiesForgetsTheItemOnEveryDevice) {
  const std::string front = "---\nname: demo\ndescription: A demo skill\n---\n";
  tarvo::testing::write_text_file(skill(a_), front + "one\n");
  ASSERT_EQ(cycle(a_).uploaded_item_count, 1u);
  ASSERT_EQ(cycle(b_).downloaded_item_count, 1u);

  // Deleted in the cloud with the local copies kept: B forgets the item and keeps its file.
  delete_in_cloud(true);
  auto forgotten = cycle(b_);
  // Forgetting the item counts as a deletion in the summary even though the file stays.
  EXPECT_EQ(forgotten.deleted_item_count, 1u);
  EXPECT_TRUE(fs::exists(skill(b_)));
  const SyncState state = read_sync_state(sync_state_file(b_->paths()->user_root));
  EXPECT_TRUE(state.items.empty());
  // The record is gone while the file is still there, which would otherwise look like a new local
  // item; the retained key is what keeps it from being uploaded again.
  EXPECT_TRUE(state.locally_retained_keys.contains("skill\ndemo"));

  // A forgets it as well, and its kept copy is no longer offered for upload.
  EXPECT_EQ(cycle(a_).deleted_item_count, 1u);
  EXPECT_TRUE(fs::exists(skill(a_)));
  auto later = cycle(a_);
  EXPECT_EQ(later.uploaded_item_count + later.deleted_item_count, 0u);
  // The single init is A's very first upload.
  EXPECT_EQ(count("uploads/init"), 1u);
}

TEST_F(SyncDeletions, LocallyDeletedItemWhoseCloudRevisionMovedOnIsARace) {
  const std::string front = "---\nname: demo\ndescription: A demo skill\n---\n";
  tarvo::testing::write_text_file(skill(a_), front + "one\n");
  ASSERT_EQ(cycle(a_).uploaded_item_count, 1u);
  ASSERT_EQ(cycle(b_).downloaded_item_count, 1u);
  // Read before A sends its second version: this is the revision B still believes to be current
  // and will use as its base.
  const std::string synced_revision =
      read_sync_state(sync_state_file(b_->paths()->user_root)).items.at("skill\ndemo").revision;
  tarvo::testing::write_text_file(skill(a_), front + "two\n");
  ASSERT_EQ(cycle(a_).uploaded_item_count, 1u);
  // The cloud's record after A's second upload, with the revision B has not seen.
  const json moved = cloud_->stored_item_records().front();

  // B deleted its copy before it saw the new revision: the deletion goes out with B's base and is a race.
  fs::remove_all(skill(b_).parent_path());
  test::StorageFaults faults;
  // Makes the loopback cloud accept a deletion whose base revision is out of date, which is the
  // case this test needs.
  faults.stale_delete_accepted = true;
  cloud_->set_storage_faults(faults);
  auto raced = cycle(b_);
  EXPECT_EQ(raced.deleted_item_count, 1u);
  // The request must carry B's own old revision. Sending the current one would hide that B deleted
  // a version it had never seen.
  EXPECT_EQ(count("DELETE /v1/cloud-storage/items/" + moved["id"].get<std::string>() +
                  "?baseRevision=" + synced_revision),
            1u);
  EXPECT_EQ(raced.conflict_item_count, 1u);
  // The fingerprint is the hash of this text: the key, the item id, the cloud's current revision
  // and then B's base. The order and separators are part of it, so a change to either gives a
  // different fingerprint for the same race.
  const std::string text = "delete-race:skill\ndemo:" + moved["id"].get<std::string>() + ":" +
                           moved["revision"].get<std::string>() + ":" + synced_revision;
  EXPECT_EQ(raced.conflict_fingerprint, sha256_hex(text));
  EXPECT_TRUE(read_sync_state(sync_state_file(b_->paths()->user_root)).items.empty());
}

// Single files of a skill folder, kept by an older client as skill items of their own, leave the cloud as
// a migration to the folder once the folder is in sync here and holds the file's content: whether this
// device synchronised the file item itself or never saw it.
TEST_F(SyncDeletions, LegacySkillFilesLeaveTheCloudAsAMigrationToTheirFolder) {
  auto front = [](const std::string& name) {
    return "---\nname: " + name + "\ndescription: A demo skill\n---\n";
  };
  auto skill_file = [&](const std::string& name) {
    return a_->paths()->user_root / "skills" / name / "SKILL.md";
  };
  struct Row {
    std::string name;
    bool synced_here;   // the file item has a record on this device
    bool same_content;  // the folder holds the file's content
    bool busy;          // the folder is edited and in use here
    bool migrated;
  };
  // alpha is the plain case and bravo the same without a record. charlie's cloud file differs from
  // the folder, so removing it would lose content, and it becomes a conflict. delta's content
  // matches what was synced, but its folder has been edited and is in use, so it is not in sync
  // and its file has to wait.
  const Row rows[] = {
      {"alpha", true, true, false, true},
      {"bravo", false, true, false, true},
      {"charlie", true, false, false, false},
      {"delta", true, true, true, false},
  };
  for (const auto& row : rows)
    tarvo::testing::write_text_file(skill_file(row.name), front(row.name) + "body\n");
  // The folders are uploaded before the legacy items exist in the cloud, so this first cycle does
  // not deal with them and the counts below belong to the second cycle alone.
  ASSERT_EQ(cycle(a_).uploaded_item_count, std::size(rows));
  std::map<std::string, json> folders;
  for (const auto& record : cloud_->stored_item_records()) folders[record["logicalKey"]] = record;
  SyncState state = read_sync_state(sync_state_file(a_->paths()->user_root));
  std::map<std::string, std::string> legacy_ids;
  for (const auto& row : rows) {
    tarvo::test::StoredItem legacy;
    // Pads the name with zeros to 18 characters so that all ids have the same length: \"alpha\"
    // gets 13 zeros and \"charlie\" 11.
    legacy.id = "csitem_legacy" + row.name + std::string(18 - row.name.size(), '0');
    legacy.category = "skill";
    legacy.logical_key = row.name + "/SKILL.md";
    legacy.display_name = "SKILL.md";
    // Uses the number of ids stored so far, so alpha gets 500, bravo 501, charlie 502 and delta
    // 503. The id has to be stored after this line, because the checks compute the same numbers
    // from the row's position.
    legacy.revision = std::to_string(500 + legacy_ids.size());
    legacy.content.content = row.same_content ? front(row.name) + "body\n" : front(row.name) + "older\n";
    legacy_ids[row.name] = legacy.id;
    // Writes the record this device would hold had it synced the file item itself, with matching
    // id, revision and hash. bravo gets none.
    if (row.synced_here)
      state.items["skill\n" + legacy.logical_key] =
          SyncedItem{legacy.id, legacy.revision, sha256_hex(legacy.content.content), std::nullopt, false,
                     "",        std::nullopt};
    // Last in the loop, since it gives the item away; the id and the record were copied from it
    // before.
    cloud_->put_stored_item(std::move(legacy));
  }
  ASSERT_TRUE(write_sync_state(sync_state_file(a_->paths()->user_root), state));
  // Edited after the first cycle, so delta's folder has something to upload, which the busy report
  // below then prevents.
  tarvo::testing::write_text_file(skill_file("delta"), front("delta") + "edited\n");
  CloudSyncActivity activity;
  activity.client_id = "tab-legacy";
  activity.sequence = 1;
  activity.busy_resources.push_back(CloudSyncBusyResource{"skill", "delta"});
  cloud_sync_activity_registry().report(activity, a_->scope_generation());
  // Leaves the requests of the setup out of the list of deletions.
  const auto before = storage_requests().size();
  auto summary = cycle(a_);
  activity.sequence = 2;
  activity.busy_resources.clear();
  cloud_sync_activity_registry().report(activity, a_->scope_generation());

  std::vector<std::string> deletes;
  const auto requests = storage_requests();
  for (std::size_t i = before; i < requests.size(); ++i)
    if (requests[i].method == "DELETE") deletes.push_back(requests[i].target);
  // Built in row order and compared in order, so the deletions have to come out as the rows are
  // listed. The names are in alphabetical order, which is also the byte order of the work list; a
  // new row should keep to that.
  std::vector<std::string> expected_deletes;
  std::size_t migrated = 0;
  std::string conflict_text;
  const SyncState after = read_sync_state(sync_state_file(a_->paths()->user_root));
  for (const auto& row : rows) {
    const std::string key = "skill\n" + row.name + "/SKILL.md";
    json legacy;
    for (const auto& record : cloud_->stored_item_records())
      if (record["id"] == legacy_ids[row.name]) legacy = record;
    if (row.migrated) {
      ++migrated;
      const json& folder = folders.at(row.name);
      // For alpha this is base revision 500, the kind \"migration\", and the id and revision of
      // the folder item that takes the file's place. The folder's values come from the records
      // saved after the first upload, so a migration must not produce a new folder version.
      expected_deletes.push_back(
          "/v1/cloud-storage/items/" + legacy_ids[row.name] +
          "?baseRevision=" + std::to_string(500 + (&row - rows)) +
          "&deletionKind=migration&replacementItemId=" + folder["id"].get<std::string>() +
          "&replacementRevision=" + folder["revision"].get<std::string>());
      EXPECT_FALSE(after.items.contains(key)) << row.name;
    } else {
      // An item that was not migrated keeps its record if it had one; charlie and delta both did.
      EXPECT_EQ(after.items.contains(key), row.synced_here) << row.name;
    }
    // Names the legacy item and the hash of its cloud content, here the \"older\" text and not the
    // folder's. Only charlie matches, so there is one conflict and one fingerprint.
    if (!row.same_content)
      conflict_text = "legacy-skill:" + key + ":" + legacy_ids[row.name] + ":" +
                      std::to_string(500 + (&row - rows)) + ":" + sha256_hex(front(row.name) + "older\n");
  }
  EXPECT_EQ(deletes, expected_deletes);
  EXPECT_EQ(summary.deleted_item_count, migrated);
  EXPECT_EQ(summary.conflict_item_count, 1u);
  EXPECT_EQ(summary.conflict_fingerprint, sha256_hex(conflict_text));
  // Held: delta's folder in use, delta's file waiting for its folder, charlie's file kept as a conflict.
  EXPECT_EQ(summary.busy_item_count, 1u);
  EXPECT_EQ(summary.pending_item_count, 3u);
  EXPECT_TRUE(summary.deferred);
  // Removing the legacy item from the cloud must leave the folder's own file in place on this
  // device.
  EXPECT_TRUE(fs::exists(skill_file("alpha")));
}

// Edits of one memory text on two devices: B, second to send, combines them and commits the merge, or
// keeps its version as the cloud's preserved copy and takes the cloud's; A then takes the outcome in.
class MergeCommit : public ReconcileDispatch {
 protected:
  static fs::path memory(const std::shared_ptr<storage::CurrentUserStorage>& device,
                         const std::string& name) {
    return device->paths()->user_root / "shared" / "cognitive" / name;
  }
  SyncCycleSummary memory_cycle(const std::shared_ptr<storage::CurrentUserStorage>& device) {
    return cycle(device, true, {"memory"});
  }
  // A text synchronised on both devices, then edited on each; A's edit sent first.
  void edit_on_both(const std::string& name, const std::string& base, const std::string& on_a,
                    const std::string& on_b) {
    tarvo::testing::write_text_file(memory(a_, name), base);
    memory_cycle(a_);
    memory_cycle(b_);
    ASSERT_EQ(storage::read_file_bytes(memory(b_, name)).value(), base);
    tarvo::testing::write_text_file(memory(a_, name), on_a);
    tarvo::testing::write_text_file(memory(b_, name), on_b);
    ASSERT_EQ(memory_cycle(a_).uploaded_item_count, 1u);
  }
};

TEST_F(MergeCommit, TextEditsMergeOrKeepBothVersions) {
  struct Row {
    const char* name;
    std::string base, on_a, on_b;
    std::optional<std::string> merged;  // none: no merge
  };
  // In the first row the edits touch different lines and in the second they add text at opposite
  // ends, so both can be combined. In the third both sides rewrite line two, to \"A\" and to
  // \"B\", and no merge is possible.
  const Row rows[] = {
      {"lines.md", "one\ntwo\nthree\n", "ONE\ntwo\nthree\n", "one\ntwo\nTHREE\n", "ONE\ntwo\nTHREE\n"},
      {"around.md", "one\ntwo\n", "top\none\ntwo\n", "one\ntwo\nend\n", "top\none\ntwo\nend\n"},
      {"clash.md", "one\ntwo\n", "one\nA\n", "one\nB\n", std::nullopt},
  };
  for (const auto& row : rows) {
    edit_on_both(row.name, row.base, row.on_a, row.on_b);
    // The rows share one cloud and its request log, so every count is compared with its value just
    // before B's cycle.
    const auto merges = count("POST /v1/cloud-storage/sync/merge");
    const auto copies = cloud_->stored_item_records().size();
    auto on_b = memory_cycle(b_);
    // Both outcomes count the same. One upload is either the merge or B's version sent as a copy;
    // one download is either the merged text or the cloud's version written over B's.
    EXPECT_EQ(on_b.uploaded_item_count, 1u) << row.name;
    EXPECT_EQ(on_b.downloaded_item_count, 1u) << row.name;
    if (row.merged) {
      EXPECT_EQ(count("POST /v1/cloud-storage/sync/merge"), merges + 1) << row.name;
      EXPECT_EQ(storage::read_file_bytes(memory(b_, row.name)).value(), *row.merged) << row.name;
      EXPECT_EQ(on_b.conflict_item_count, 0u) << row.name;
    } else {
      EXPECT_EQ(count("POST /v1/cloud-storage/sync/merge"), merges) << row.name;
      // The cloud's version here; B's own one kept in the cloud as a preserved copy.
      EXPECT_EQ(storage::read_file_bytes(memory(b_, row.name)).value(), row.on_a) << row.name;
      EXPECT_EQ(cloud_->stored_item_records().size(), copies + 1) << row.name;
      // The copy has its own logical key, but one that still ends in the original folder and file
      // name, so the search compares the end of the key together with the copy kind.
      bool preserved = false;
      for (const auto& record : cloud_->stored_item_records())
        preserved =
            preserved ||
            (record["copyKind"] == "conflict" && record["logicalKey"].is_string() &&
             record["logicalKey"].get<std::string>().ends_with(std::string("/cognitive/") + row.name));
      EXPECT_TRUE(preserved) << row.name;
      EXPECT_EQ(on_b.conflict_item_count, 1u) << row.name;
      ASSERT_TRUE(on_b.conflict_fingerprint) << row.name;
      // A SHA-256 in hexadecimal has 64 digits; the text it is made from is not checked here.
      EXPECT_EQ(on_b.conflict_fingerprint->size(), 64u) << row.name;
    }
    // Counted after B's cycle, so a chunk sent by A would show up as a difference.
    const auto puts = count("PUT /v1/cloud-storage/uploads/");
    auto on_a = memory_cycle(a_);
    EXPECT_EQ(on_a.downloaded_item_count, 1u) << row.name;  // the merge, or the preserved copy
    // Both devices end with the same text: the merge, or A's edit when the versions clashed.
    EXPECT_EQ(storage::read_file_bytes(memory(a_, row.name)).value(), row.merged.value_or(row.on_a))
        << row.name;
    // A's take-in of a merge is an init the cloud answers "completed": no chunk and no second merge.
    EXPECT_EQ(count("PUT /v1/cloud-storage/uploads/"), puts) << row.name;
    EXPECT_EQ(count("POST /v1/cloud-storage/sync/merge"), merges + (row.merged ? 1 : 0)) << row.name;
  }
}

TEST_F(MergeCommit, InitMembersInTheirOrderAndChunkFailureAbandonsTheUpload) {
  edit_on_both("m.md", "one\ntwo\nthree\n", "ONE\ntwo\nthree\n", "one\ntwo\nTHREE\n");
  test::StorageFaults faults;
  // The merged text fits in one chunk, so chunk 0 is the only one that can fail.
  faults.failing_chunk = 0;
  cloud_->set_storage_faults(faults);
  const auto before = storage_requests().size();
  // Uses cycle_result() because the failure is expected; cycle() would report it as a test
  // failure.
  auto failed = cycle_result(b_, true, {"memory"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), kStageMergeUploadChunk);
  std::vector<std::string> seen;
  std::optional<std::string> init_body;
  const auto requests = storage_requests();
  for (std::size_t i = before; i < requests.size(); ++i) {
    const auto& r = requests[i];
    if (r.target.find("/uploads") == std::string::npos && r.target.find("/sync/merge") == std::string::npos)
      continue;
    // 18 is the length of \"/v1/cloud-storage/\", so the entry keeps only the route after it.
    seen.push_back(r.method + " " + r.target.substr(r.target.find("/v1/cloud-storage/") + 18));
    if (r.target.ends_with("uploads/init")) init_body = r.body;
  }
  // Init, the one failing chunk and the abort, with neither a complete nor a merge. The exact
  // count also guards the three index accesses that follow.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], "POST uploads/init");
  EXPECT_TRUE(seen[1].starts_with("PUT uploads/") && seen[1].ends_with("/chunks/0")) << seen[1];
  EXPECT_TRUE(seen[2].starts_with("DELETE uploads/")) << seen[2];
  ASSERT_TRUE(init_body);
  std::vector<std::string> members;
  // ordered_json keeps the members as they were sent; plain json would sort them and the order
  // could not be checked.
  const auto ordered = nlohmann::ordered_json::parse(*init_body);
  for (const auto& [name, value] : ordered.items()) members.push_back(name);
  EXPECT_EQ(members,
            (std::vector<std::string>{
                "clientRequestId", "item", "category", "logicalKey", "originalLogicalKey", "copyKind",
                "parentCategory", "parentLogicalKey", "legacyContentSha256", "sourceMessageId", "artifactId",
                "originType", "displayName", "baseRevision", "contentSha256", "sizeBytes", "chunkCount"}));
  const json init = json::parse(*init_body);
  EXPECT_EQ(init["chunkCount"], 1);
  // The size is that of the merged text, 4 + 4 + 6 = 14 bytes, which makes a single chunk.
  EXPECT_EQ(init["sizeBytes"], std::string("ONE\ntwo\nTHREE\n").size());
  // The next cycle sends the merge through.
  cloud_->set_storage_faults({});
  // The failed merge must leave B's edit and its sync record as they were, so that the next cycle
  // can work out the same merge from the same base.
  EXPECT_EQ(memory_cycle(b_).uploaded_item_count, 1u);
  EXPECT_EQ(storage::read_file_bytes(memory(b_, "m.md")).value(), "ONE\ntwo\nTHREE\n");
}

}  // namespace
}  // namespace tarvo::server::cloud_sync
