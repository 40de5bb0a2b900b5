// The sharded message log of older stores: `_current`, revisions, the merge into the single file.
#include <nlohmann/json.hpp>

#include "storage/file_store/conversation_index.h"
#include "storage/file_store/file_store.h"
#include "storage/file_store/file_store_test_support.h"
#include "storage/file_store/legacy_shards.h"
#include "storage/file_store/messages.h"
#include "storage/file_store/paths.h"

namespace tarvo::storage::file_store {
namespace {

namespace fs = std::filesystem;
// Here the marker includes the line feed, so records made by rec can be joined directly into a
// shard.
const std::string kMark = "\t\xE2\x9C\x93\n";

class LegacyShards : public test::StoreTest {
 protected:
  fs::path dir() { return conversation_dir(root_, "c1"); }
  // Writes shard n with the given lines. Nothing here touches _current, so a test sets that file
  // itself to say which shards count.
  void shard(int n, std::string_view lines) {
    write_bytes(dir() / ("messages." + std::to_string(n) + ".jsonl"), lines);
  }
  static std::string rec(std::string id, std::optional<int> seq = {}, std::optional<int> rev = {},
                         std::string content = "x", std::string created = "2024-01-01") {
    // When seq or rev is not given the member is still written, with null as its value. The reader
    // has to treat that null as no number.
    nlohmann::json m = {{"seq", seq ? nlohmann::json(*seq) : nlohmann::json()},
                        {"_rev", rev ? nlohmann::json(*rev) : nlohmann::json()},
                        {"id", id},
                        {"conversationId", "c1"},
                        {"role", "user"},
                        {"content", content},
                        {"createdAt", created}};
    return m.dump() + kMark;
  }
  // Returns the contents in the order the reader gives them. A failed read marks the test as
  // failed and then yields an empty list, so the comparison in the caller can still run.
  std::vector<std::string> contents() {
    auto messages = read_conversation_messages(root_, "c1");
    EXPECT_TRUE(messages) << messages.error().display();
    std::vector<std::string> out;
    for (const auto& m : messages.value_or(std::vector<StoredMessage>{}))
      out.push_back(m.content.get<std::string>());
    return out;
  }
};

TEST_F(LegacyShards, CurrentFileChoosesHowManyShardsAreRead) {
  struct Case {
    std::optional<std::string> current;
    std::uint64_t n;
    std::vector<std::string> read;
  };
  // The text must be two numbers around one colon; white space at the ends and a plus sign are
  // accepted. Anything else falls back to shard 1, and so does 18446744073709551616, which is 2^64
  // and does not fit. Zero is a valid number and reads no shard. The billion is returned as it
  // stands, and shards that do not exist add nothing.
  const std::vector<Case> cases = {
      {"2:17", 2, {"one", "two"}},
      {" +2:0\n", 2, {"one", "two"}},
      {"2", 1, {"one"}},
      {"a:1", 1, {"one"}},
      {"2:x", 1, {"one"}},
      {"2:1:0", 1, {"one"}},
      {"", 1, {"one"}},
      {std::nullopt, 1, {"one"}},
      {"0:0", 0, {}},
      {"18446744073709551616:0", 1, {"one"}},
      {"1000000000:0", 1000000000, {"one", "two"}},
  };
  shard(1, rec("a", 1, {}, "one"));
  shard(2, rec("b", 2, {}, "two"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.current.value_or("<none>"));
    // Clears the file of the previous case, so the case without a value really runs with no
    // _current. Removing a file that is not there is no error.
    fs::remove(dir() / "_current");
    if (c.current) write_bytes(dir() / "_current", *c.current);
    EXPECT_EQ(read_current_shard_number(root_, "c1"), c.n);
    EXPECT_EQ(contents(), c.read);
  }
}

TEST_F(LegacyShards, TemporaryCurrentIsPromoted) {
  write_bytes(dir() / "_current.tmp", "3:0");
  // With _current missing, reading the number also repairs the folder: the temporary takes its
  // place, and a second read would find the proper file.
  EXPECT_EQ(read_current_shard_number(root_, "c1"), 3u);
  EXPECT_EQ(read_bytes(dir() / "_current"), "3:0");
  EXPECT_FALSE(exists(dir() / "_current.tmp"));
  EXPECT_EQ(logged("WARN", "app_lib::storage::file_store", "Recovered _current from .tmp for c1").size(), 1u);
}

TEST_F(LegacyShards, GreaterRevisionWinsAndTiesKeepTheEarlierRecord) {
  struct Case {
    const char* name;
    std::optional<int> first_rev, second_rev;
    const char* expected;
  };
  // A missing revision loses to a given one on either side: 3 against none keeps the first, none
  // against 1 takes the second. On equal revisions the record from the lower shard stays.
  for (const Case& c :
       {Case{"greater", 1, 2, "second"}, Case{"equal", 2, 2, "first"}, Case{"none_later", 3, {}, "first"},
        Case{"none_first", {}, 1, "second"}, Case{"lower", 5, 4, "first"}}) {
    SCOPED_TRACE(c.name);
    shard(1, rec("m1", 7, c.first_rev, "first"));
    // The ids differ but the seq is 7 in both, so it is the seq that makes them two revisions of
    // one message.
    shard(2, rec("m1-copy", 7, c.second_rev, "second"));
    write_bytes(dir() / "_current", "2:0");
    EXPECT_EQ(contents(), std::vector<std::string>{c.expected});
  }
}

TEST_F(LegacyShards, LegacyOrderIsBySeqElseTimeThenId) {
  // The shard holds seq 3 before seq 1, so the order of the lines cannot pass for the right one.
  // Records without a seq come after those that have one, even though their creation times are the
  // same.
  shard(1, rec("b", 3, {}, "s3") + rec("a", 1, {}, "s1") + rec("z", {}, {}, "t1", "2024-01-01") +
               rec("y", {}, {}, "t2", "2024-01-01"));
  write_bytes(dir() / "_current", "1:0");
  auto messages = read_conversation_messages(root_, "c1");
  ASSERT_TRUE(messages);
  ASSERT_EQ(messages->size(), 4u);
  EXPECT_EQ((*messages)[0].content, "s1");
  EXPECT_EQ((*messages)[1].content, "s3");
}

TEST_F(LegacyShards, UpdateAppendsANewRevisionToShardN) {
  auto store = FileStore(root_);
  shard(1, rec("m1", 4, 2, "old"));
  // The highest revision of the message is 5 and sits in shard 2, while _current names shard 3,
  // which does not exist yet. The update must look through all the shards, take 5 + 1 = 6, and
  // create the third file.
  shard(2, rec("m1", 4, 5, "newer"));
  write_bytes(dir() / "_current", "3:0");
  // The content is passed as JSON text, hence the inner quotes: the stored value is the string
  // changed.
  ASSERT_TRUE(store.update_message("m1", "c1", "\"changed\""));
  const std::string third = read_bytes(dir() / "messages.3.jsonl");
  // Cuts the line at the tab of the marker. JSON escapes tabs inside strings, so the first raw tab
  // is where the record ends.
  auto record = nlohmann::json::parse(third.substr(0, third.find('\t')));
  EXPECT_EQ(record["_rev"], 6);
  EXPECT_EQ(record["content"], "changed");
  // Appending a revision leaves _current alone, including the number after the colon.
  EXPECT_EQ(read_bytes(dir() / "_current"), "3:0");
  EXPECT_EQ(contents(), std::vector<std::string>{"changed"});
  // An unknown id is refused, so an update does not create a message.
  EXPECT_FALSE(store.update_message("nope", "c1", "1"));
}

TEST_F(LegacyShards, MergeIsOrderedRenumberedAndRemovesTheLegacyFiles) {
  // Written out of order on purpose of the check: the merge must go by number, 1, 2, 10, whereas
  // sorting the names as text would put 10 before 2. The two records with seq 10 in shard 1 are
  // revisions of one message, and the merge copies both.
  shard(10, rec("j", 30, 1, "ten"));
  shard(2, rec("b", 20, {}, "two-a") + rec("b2", 21, {}, "two-b"));
  shard(1, rec("a", 10, 3, "one") + rec("a", 10, 4, "one again"));
  // Has the prefix and the ending of a shard but no number between them, so it must be neither
  // merged nor removed.
  write_bytes(dir() / "messages.notes.jsonl", "keep");
  write_bytes(dir() / "_current", "10:0");
  write_bytes(dir() / "_current.tmp", "9:0");
  ASSERT_TRUE(migrate_message_shards_to_single_file(root_, "c1"));
  const std::string merged = read_bytes(dir() / "messages.jsonl");
  std::vector<nlohmann::json> lines;
  for (std::size_t start = 0; start < merged.size();) {
    auto end = merged.find('\n', start);
    const std::string line = merged.substr(start, end - start);
    ASSERT_TRUE(line.ends_with("\t\xE2\x9C\x93"));
    // Drops the four marker bytes, a tab and a three-byte character, to leave the JSON.
    lines.push_back(nlohmann::json::parse(line.substr(0, line.size() - 4)));
    start = end + 1;
  }
  ASSERT_EQ(lines.size(), 5u) << "duplicates are kept";
  const std::vector<std::string> order = {"one", "one again", "two-a", "two-b", "ten"};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i]["content"], order[i]);
    // The new numbers run from 1 through all the shards without a gap and owe nothing to the old
    // seq: the record that had 30 becomes 5.
    EXPECT_EQ(lines[i]["sequence"], i + 1);
    // The non-const operator[] gives null for a missing member as well, so this holds whether the
    // old fields are written as null or left out.
    EXPECT_TRUE(lines[i]["seq"].is_null());
    EXPECT_TRUE(lines[i]["_rev"].is_null());
  }
  for (const char* gone : {"messages.1.jsonl", "messages.2.jsonl", "messages.10.jsonl", "_current",
                           "_current.tmp", "messages.jsonl.tmp"})
    EXPECT_FALSE(exists(dir() / gone)) << gone;
  EXPECT_TRUE(exists(dir() / "messages.notes.jsonl"));
}

TEST_F(LegacyShards, FailedMergeLeavesEveryLegacyFileAndNoSingleFile) {
  shard(1, rec("a", 1, {}, "one"));
  // Shard 1 can be read and shard 2 cannot. The merge is all or nothing: a single file with only
  // the first shard would later be taken for the complete log.
  fs::create_directories(dir() / "messages.2.jsonl");  // a shard that cannot be read
  write_bytes(dir() / "_current", "2:0");
  auto merged = migrate_message_shards_to_single_file(root_, "c1");
  ASSERT_FALSE(merged);
  EXPECT_EQ(merged.error().kind(), FileStoreError::Kind::Io);
  EXPECT_FALSE(exists(dir() / "messages.jsonl"));
  EXPECT_TRUE(exists(dir() / "messages.1.jsonl"));
  EXPECT_TRUE(exists(dir() / "_current"));
}

TEST_F(LegacyShards, OpenMergesOnlyFoldersWithoutTheSingleFile) {
  write_bytes(
      dir() / "conv.json",
      R"({"id":"c1","title":"t","createdAt":"2024-01-01","updatedAt":"2024-01-01","isArchived":false})");
  shard(1, rec("a", {}, {}, "one") + rec("b", {}, {}, "two"));
  write_bytes(dir() / "_current", "1:0");
  const fs::path other = conversation_dir(root_, "c2");
  // An empty messages.jsonl is enough to mark the folder as using the single file. Its leftover
  // shard is not merged in and not deleted.
  write_bytes(other / "messages.jsonl", "");
  write_bytes(other / "messages.1.jsonl", rec("z"));
  // The name begins like a shard but does not have the form of one, so opening the store must
  // leave the file as it is.
  write_bytes(conversation_dir(root_, "c3") / "messages.snapshot-current", "v1");

  ASSERT_TRUE(FileStore::open(root_));
  const std::string merged = read_bytes(dir() / "messages.jsonl");
  EXPECT_NE(merged.find("\"sequence\":1"), std::string::npos);
  EXPECT_NE(merged.find("\"sequence\":2"), std::string::npos);
  EXPECT_FALSE(exists(dir() / "messages.1.jsonl"));
  EXPECT_FALSE(exists(dir() / "_current"));
  auto index = read_global_index(root_);
  ASSERT_TRUE(index);
  // Only c1 has a conv.json, and only c1 is listed in the rebuilt index. Its record names no kind,
  // so the entry gets User.
  ASSERT_EQ(index->size(), 1u);
  EXPECT_EQ((*index)[0].id, "c1");
  EXPECT_EQ((*index)[0].kind, ConversationKind::User);
  EXPECT_TRUE(exists(other / "messages.1.jsonl")) << "a folder with messages.jsonl is not merged";
  EXPECT_EQ(read_bytes(other / "messages.jsonl"), "");
  EXPECT_EQ(test::StoreTest::read_bytes(conversation_dir(root_, "c3") / "messages.snapshot-current"), "v1");
}

// A folder found with nothing to merge is not listed again, which is what keeps a start on a store of
// many empty conversations cheap; folders that arrive later are still checked and merged.
TEST_F(LegacyShards, OpenChecksAFolderOnceAndStillMergesNewOnes) {
  write_bytes(dir() / "conv.json", "{}");  // made and left empty: no messages.jsonl
  ASSERT_TRUE(FileStore::open(root_));
  // The record holds one folder name on each line, and only folders found with nothing left to
  // merge are entered.
  EXPECT_EQ(read_bytes(root_ / "shards-checked"), "c1\n");

  // These shards arrive after c1 was recorded as checked. The next opening therefore passes it by,
  // and its messages reach the reader through the shard path instead.
  shard(1, rec("a", {}, {}, "one"));
  write_bytes(dir() / "_current", "1:0");
  const fs::path later = conversation_dir(root_, "c2");
  write_bytes(later / "messages.1.jsonl", rec("z", {}, {}, "late"));
  write_bytes(later / "_current", "1:0");
  ASSERT_TRUE(FileStore::open(root_));
  EXPECT_TRUE(exists(later / "messages.jsonl")) << "a folder new since the last opening is merged";
  EXPECT_FALSE(exists(later / "messages.1.jsonl"));
  EXPECT_FALSE(exists(dir() / "messages.jsonl")) << "a folder checked before is not listed again";
  EXPECT_EQ(contents(), std::vector<std::string>{"one"}) << "its shards are still read";

  // The record is brought in line with the folders that exist at each opening, so it does not keep
  // growing with names of deleted ones.
  fs::remove_all(later);
  ASSERT_TRUE(FileStore::open(root_));
  EXPECT_EQ(read_bytes(root_ / "shards-checked"), "c1\n") << "a removed folder leaves the record";
}

TEST_F(LegacyShards, OpenRetriesAFolderWhoseMergeFailed) {
  shard(1, rec("a", 1, {}, "one"));
  fs::create_directories(dir() / "messages.2.jsonl");  // a shard that cannot be read
  write_bytes(dir() / "_current", "2:0");
  // One folder that cannot be merged does not stop the store from opening; it costs a warning each
  // time, two after two openings.
  ASSERT_TRUE(FileStore::open(root_));
  ASSERT_TRUE(FileStore::open(root_));
  EXPECT_EQ(logged("WARN", "app_lib::storage::file_store", "[migration] shard->single failed for c1").size(),
            2u);
  // The failed folder must not be recorded as checked, or the later openings would skip it and its
  // shards would never be merged.
  EXPECT_EQ(read_bytes(root_ / "shards-checked"), "");

  fs::remove(dir() / "messages.2.jsonl");
  // With the obstacle gone the merge succeeds, although _current still names 2 shards and only the
  // first exists.
  ASSERT_TRUE(FileStore::open(root_));
  EXPECT_TRUE(exists(dir() / "messages.jsonl"));
  EXPECT_FALSE(exists(dir() / "messages.1.jsonl"));
  EXPECT_EQ(contents(), std::vector<std::string>{"one"});
}

TEST_F(LegacyShards, ShardNamesAreParsedStrictly) {
  struct Case {
    const char* name;
    std::optional<std::uint32_t> n;
  };
  // The number must fit 32 bits: 4294967295 is the largest accepted, and 4294967296 is refused and
  // not wrapped round to 0. A plus sign is allowed, a minus sign or an empty number is not, and
  // the ending must be exactly .jsonl.
  for (const Case& c : {Case{"messages.1.jsonl", 1}, Case{"messages.+7.jsonl", 7}, Case{"messages.jsonl", {}},
                        Case{"messages..jsonl", {}}, Case{"messages.-1.jsonl", {}},
                        Case{"messages.4294967296.jsonl", {}}, Case{"messages.4294967295.jsonl", 4294967295u},
                        Case{"messages.1.json", {}}, Case{"messages.a.jsonl", {}}}) {
    auto parsed = parse_shard_file_name(dir() / c.name);
    EXPECT_EQ(parsed.has_value(), c.n.has_value()) << c.name;
    // The number is compared only when both sides have one; a mismatch in presence is already
    // reported by the check before.
    if (parsed && c.n) {
      EXPECT_EQ(parsed->first, *c.n) << c.name;
    }
  }
}

}  // namespace
}  // namespace tarvo::storage::file_store
