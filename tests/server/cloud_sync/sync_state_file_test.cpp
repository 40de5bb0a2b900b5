// state.json: the byte-exact layout the engine writes, the tolerant reader (array forms, repeated map
// entries, what makes a file read as the empty state), the write-through replace and the 2048-id queue.
#include "server/cloud_sync/sync_state_file.h"

#include <gtest/gtest.h>

#include "common/json_codec_sets.h"
#include "common/json_record.h"
#include "platform/files.h"
#include "storage/text_io.h"
#include "support/test_home.h"

namespace tarvo::server::cloud_sync {
namespace {

namespace fs = std::filesystem;

class SyncStateFile : public ::testing::Test {
 protected:
  // Only the path is set and no folder is made, so the first write in a test must create
  // cloud-storage itself. Removing a folder that was never made is no error, which lets the tests
  // that only parse text share this fixture.
  void SetUp() override { root_ = tarvo::testing::program_test_home().tarvo_home() / "sync-state-file"; }
  void TearDown() override { fs::remove_all(root_); }
  fs::path state_path() const { return root_ / "cloud-storage" / "state.json"; }
  std::string file_text() const { return storage::read_file_bytes(state_path()).value(); }

  fs::path root_;
};

TEST_F(SyncStateFile, EmptyStateIsWrittenWithEveryKeyInOrderAndNoFinalLineFeed) {
  // An empty state still writes all seven members: maps as {}, lists as [] and unset values as
  // null.
  ASSERT_TRUE(write_sync_state(state_path(), SyncState{}));
  EXPECT_EQ(file_text(),
            "{\n"
            "  \"items\": {},\n"
            "  \"changeCursor\": null,\n"
            "  \"ignoredRevision\": null,\n"
            "  \"appliedDeletedItemIds\": [],\n"
            "  \"pendingUploads\": {},\n"
            "  \"locallyRetainedKeys\": [],\n"
            "  \"pendingCloudDeleteKeys\": {}\n"
            "}");
  // The text goes to state.json.tmp first and is then renamed over the real file, so nothing may
  // be left under the temporary name after a good write.
  EXPECT_FALSE(fs::exists(root_ / "cloud-storage" / "state.json.tmp"));
}

TEST_F(SyncStateFile, FullStateWritesEveryRecordKeyAndReadsBackEqual) {
  SyncState state;
  state.items["employee\ne1"] = SyncedItem{"csitem_1", "7", "aa", std::nullopt, false, "", std::nullopt};
  state.change_cursor = "0042";
  state.applied_deleted_item_ids = {"gone"};
  // 18446744073709551615 is the largest unsigned 64-bit value. It must come out digit for digit,
  // which a detour through a floating-point number would not manage.
  state.pending_uploads["skill\ns"] = PendingUpload{"fp", 18446744073709551615ull, 5, "", ""};
  state.locally_retained_keys = {"memory\nm"};
  state.pending_cloud_delete_keys["memory\nm"] = "csitem_2";
  ASSERT_TRUE(write_sync_state(state_path(), state));
  // Absent optional values are written as null, not left out, and the line feed inside a key
  // appears as the escape \n.
  EXPECT_EQ(file_text(),
            "{\n"
            "  \"items\": {\n"
            "    \"employee\\ne1\": {\n"
            "      \"itemId\": \"csitem_1\",\n"
            "      \"revision\": \"7\",\n"
            "      \"contentSha256\": \"aa\",\n"
            "      \"localContentSha256\": null,\n"
            "      \"hasConflict\": false,\n"
            "      \"copyKind\": \"\",\n"
            "      \"relationshipFingerprint\": null\n"
            "    }\n"
            "  },\n"
            "  \"changeCursor\": \"0042\",\n"
            "  \"ignoredRevision\": null,\n"
            "  \"appliedDeletedItemIds\": [\n"
            "    \"gone\"\n"
            "  ],\n"
            "  \"pendingUploads\": {\n"
            "    \"skill\\ns\": {\n"
            "      \"fingerprint\": \"fp\",\n"
            "      \"firstSeenAtMs\": 18446744073709551615,\n"
            "      \"stableSinceAtMs\": 5,\n"
            "      \"requestId\": \"\",\n"
            "      \"requestFingerprint\": \"\"\n"
            "    }\n"
            "  },\n"
            "  \"locallyRetainedKeys\": [\n"
            "    \"memory\\nm\"\n"
            "  ],\n"
            "  \"pendingCloudDeleteKeys\": {\n"
            "    \"memory\\nm\": \"csitem_2\"\n"
            "  }\n"
            "}");
  EXPECT_EQ(read_sync_state(state_path()), state);
}

// The writer builds the keyed maps itself; its text must stay the record's own, byte for byte: keys in byte
// order (upper before lower case, multi-byte UTF-8 after ASCII, a prefix before its extensions) and every
// other member in its place.
TEST_F(SyncStateFile, WrittenTextIsTheRecordsOwnForEveryShapeOfMap) {
  // Most fields carry the id, so a record written under the wrong key shows up as a difference.
  auto item = [](const std::string& id) {
    return SyncedItem{id, "3", "h" + id, "l" + id, true, "conflict", std::nullopt};
  };
  // Keys go in from 1199 down to 0, so insertion order cannot pass for sorted order. Byte order is
  // not number order either: note-10.md comes before note-2.md. The three maps differ in size:
  // 1,200 items, 400 uploads (every third) and 172 deletions (every seventh).
  auto many = [&] {
    SyncState state;
    for (int i = 1199; i >= 0; --i) {
      const std::string key = "memory\nnote-" + std::to_string(i) + ".md";
      state.items[key] = item(std::to_string(i));
      if (i % 3 == 0) state.pending_uploads[key] = PendingUpload{"f" + std::to_string(i), 1, 2, "r", "rf"};
      if (i % 7 == 0) state.pending_cloud_delete_keys[key] = "csitem_" + std::to_string(i);
    }
    state.change_cursor = "77";
    state.applied_deleted_item_ids = {"b", "a"};
    state.locally_retained_keys = {"memory\nkept"};
    return state;
  };
  auto awkward = [&] {
    SyncState state;
    // The expected order is the empty key, B, a, a\n, a\nb, ab, b, z, 0x7F, then the two-byte
    // letter. That letter starts with 0xC3, so it comes last only if bytes are compared as
    // unsigned; as signed values it would come first.
    for (const char* key : {"b", "a\n", "a", "ab", "B", "\xC3\xA9", "z", "\x7F", "", "a\nb"}) {
      state.items[key] = item(key);
      state.pending_uploads[key] = PendingUpload{key, 0, 0, "", ""};
      state.pending_cloud_delete_keys[key] = key;
    }
    state.ignored_revision = "9";
    return state;
  };
  struct Row {
    const char* what;
    SyncState state;
  };
  const Row rows[] = {{"empty", SyncState{}}, {"1,200 items", many()}, {"awkward keys", awkward()}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string text = serialize_sync_state(row.state);
    // The general record writer is the reference here. A member added to the state must come out
    // the same from both writers, or this comparison fails.
    EXPECT_EQ(text, to_json_pretty(row.state));
    EXPECT_EQ(parse_sync_state(text), row.state);
  }
}

TEST_F(SyncStateFile, ReaderRows) {
  // Holds just the three required values; the other record members fall back to their defaults.
  const std::string item = R"({"itemId":"i","revision":"1","contentSha256":"h"})";
  // In a row, empty means that the parser gives no state at all, not that it gives a state without
  // entries.
  struct Row {
    const char* what;
    std::string text;
    bool empty;
  };
  // The checks after the loop pick rows 13, 14 and 15 by position, so a new row belongs at the
  // end, or those numbers must move with it. One bad record or one wrong type anywhere makes the
  // whole text unreadable; the reader does not keep the good part.
  const Row rows[] = {
      {"nothing", "", true},
      {"byte-order mark", "\xEF\xBB\xBF{}", true},
      {"items null", R"({"items":null})", true},
      {"number cursor", R"({"changeCursor":12})", true},
      {"missing contentSha256", R"({"items":{"k\nx":{"itemId":"i","revision":"1"}}})", true},
      {"negative time",
       R"({"pendingUploads":{"k\nx":{"fingerprint":"f","firstSeenAtMs":-1,"stableSinceAtMs":0}}})", true},
      {"fraction time",
       R"({"pendingUploads":{"k\nx":{"fingerprint":"f","firstSeenAtMs":1.5,"stableSinceAtMs":0}}})", true},
      {"repeated state key", R"({"changeCursor":"1","changeCursor":"2"})", true},
      {"repeated record key",
       R"({"items":{"k\nx":{"itemId":"i","itemId":"j","revision":"1","contentSha256":"h"}}})", true},
      {"trailing text", "{} x", true},
      {"record array with too many values", R"({"items":{"k\nx":["i","1","h",null,false,"",null,"extra"]}})",
       true},
      {"record array missing a required value", R"({"items":{"k\nx":["i","1"]}})", true},
      {"white space and unknown keys", " \r\n\t{\"extra\":{\"a\":1},\"items\":{\"k\\nx\":" + item + "}} \n",
       false},
      {"record arrays", R"({"items":{"k\nx":["i","1","h"]},"pendingUploads":{"k\nx":["f",1,2]}})", false},
      {"state array", R"([{}, "9"])", false},
      {"repeated item key keeps the later",
       R"({"items":{"k\nx":{"itemId":"old","revision":"0","contentSha256":"z"},"k\nx":)" + item + "}}",
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto parsed = parse_sync_state(row.text);
    EXPECT_EQ(!parsed.has_value(), row.empty);
  }
  // A repeated key in a map is data and the later entry wins, so the id is "i" and not "old". A
  // repeated member of a record or of the state itself is refused, as the rows above show.
  auto later = parse_sync_state(rows[15].text);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->items.at("k\nx").item_id, "i");
  // In the array form values are matched by position. An item takes id, revision and hash, an
  // upload its fingerprint and two times, and the values left off the end get their defaults.
  auto arrays = parse_sync_state(rows[13].text);
  ASSERT_TRUE(arrays);
  EXPECT_EQ(arrays->items.at("k\nx"), (SyncedItem{"i", "1", "h", std::nullopt, false, "", std::nullopt}));
  EXPECT_EQ(arrays->pending_uploads.at("k\nx"), (PendingUpload{"f", 1, 2, "", ""}));
  // The second place in the state's array form is the change cursor, after the items.
  EXPECT_EQ(parse_sync_state(rows[14].text)->change_cursor, "9");
  // Retained keys are a set, so the repeat folds into one. Applied deletions are an ordered list
  // and the reader keeps both entries; repeats are dealt with when an id is recorded.
  auto repeated = parse_sync_state(R"({"locallyRetainedKeys":["a","a"],"appliedDeletedItemIds":["x","x"]})");
  ASSERT_TRUE(repeated);
  EXPECT_EQ(repeated->locally_retained_keys.size(), 1u);
  EXPECT_EQ(repeated->applied_deleted_item_ids.size(), 2u);
}

TEST_F(SyncStateFile, UnknownMembersAreGoneAfterTheNextWrite) {
  fs::create_directories(state_path().parent_path());
  {
    // Written by hand, since the writer has no way to produce an unknown member. The block closes
    // the file before it is read and replaced.
    auto file = platform::File::create_truncate(state_path());
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write_all(R"({"extra":1,"changeCursor":"3"})"));
  }
  // Reading ignores the unknown member and the state has no place to carry it, so writing the
  // state back drops it.
  SyncState state = read_sync_state(state_path());
  EXPECT_EQ(state.change_cursor, "3");
  ASSERT_TRUE(write_sync_state(state_path(), state));
  EXPECT_EQ(file_text().find("extra"), std::string::npos);
}

TEST_F(SyncStateFile, UnreadableFileFailsForAWriterAndReadsEmptyForAReader) {
  // A folder where the file should be: it exists and cannot be read as a file.
  fs::create_directories(state_path());
  // The two readers differ on purpose-critical ground: a caller about to write must not take an
  // unreadable file for an empty state, or its write would replace records it never saw. A caller
  // that only reads gets the empty state.
  EXPECT_FALSE(read_sync_state_for_update(state_path()));
  EXPECT_EQ(read_sync_state(state_path()), SyncState{});
  fs::remove_all(state_path());
  // A missing file is no failure for either reader: a first write has to start from the empty
  // state.
  auto missing = read_sync_state_for_update(state_path());
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, SyncState{});
}

TEST_F(SyncStateFile, FailedReplaceKeepsTheOldFileAndThePathNeedsAParent) {
  SyncState first;
  first.change_cursor = "1";
  ASSERT_TRUE(write_sync_state(state_path(), first));
  // A folder in the temporary file's place makes the write fail before the rename.
  fs::create_directories(root_ / "cloud-storage" / "state.json.tmp");
  SyncState second;
  second.change_cursor = "2";
  // The old file is not opened for writing at any point before the rename, so a write that fails
  // early leaves cursor "1" readable.
  EXPECT_FALSE(write_sync_state(state_path(), second));
  EXPECT_EQ(read_sync_state(state_path()).change_cursor, "1");
  // A bare file name has no folder in which to create the file, and it is refused with its own
  // message even though the state is valid.
  auto no_parent = write_sync_state("state.json", first);
  ASSERT_FALSE(no_parent);
  EXPECT_EQ(no_parent.error().message(), "云同步状态路径无父目录");
}

TEST_F(SyncStateFile, AppliedDeletedIdsMoveToTheBackAndStopAt2048) {
  SyncState state;
  // Fills the list exactly to its limit, id0 to id2047, with the oldest in front.
  for (int i = 0; i < 2048; ++i) record_applied_deleted_item_id(state, "id" + std::to_string(i));
  // Recording a known id again moves it instead of adding it: the size stays 2048, id1 becomes the
  // oldest and id0 the newest.
  record_applied_deleted_item_id(state, "id0");
  EXPECT_EQ(state.applied_deleted_item_ids.size(), 2048u);
  EXPECT_EQ(state.applied_deleted_item_ids.front(), "id1");
  EXPECT_EQ(state.applied_deleted_item_ids.back(), "id0");
  // A new id in a full list pushes out the one in front. That is id1, because id0 was moved to the
  // back just before, so id2 is now first.
  record_applied_deleted_item_id(state, "new");
  EXPECT_EQ(state.applied_deleted_item_ids.size(), 2048u);
  EXPECT_EQ(state.applied_deleted_item_ids.front(), "id2");
  EXPECT_EQ(state.applied_deleted_item_ids.back(), "new");
}

}  // namespace
}  // namespace tarvo::server::cloud_sync
