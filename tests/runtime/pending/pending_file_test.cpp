/*
 * Checks how a pending queue becomes the text of pending.json and comes back: which documents the
 * parser takes, the exact bytes the writer produces, and what a write leaves beside the file.
 * Reading goes in stages, from read_pending_text over parse_pending_file to restorable_items, and
 * a test may stop at the stage it is about. The tests on disk each build their own SessionFiles,
 * so they share no folder. One of them hands the written file to a Python child process as an
 * independent JSON reader.
 */
#include "runtime/pending/pending_file.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/im_platform_ids.h"
#include "support/test_home.h"

namespace tarvo::runtime {
namespace {

namespace fs = std::filesystem;

events::PendingItem minimal_item(const std::string& id = "p1") {
  events::PendingItem item;
  item.id = id;
  item.text = "hi";
  item.received_at = "2024-05-06T07:08:09+00:00";
  return item;
}

// Binary mode keeps line ends as they are on disk, so exact comparisons hold on Windows too. A
// file that cannot be opened gives an empty string, not an error, so a match with non-empty text
// also shows that the file is there.
std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_bytes(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// An item with three fields only; the accepted cases show that the others may be left out. The
// value t is no timestamp, so they also show that the parser takes receivedAt as plain text.
const std::string kItem = R"({"id":"p1","text":"hi","receivedAt":"t"})";

// Whole documents: what a restore takes from each (none: the file is invalid).
TEST(PendingRecords, FileReadingRules) {
  struct Case {
    const char* what;
    std::string text;
    // Empty means that parsing must fail; 0 means that the file parses but gives nothing back. A
    // version number other than 1 is of the second kind: its item is not restored, yet the file is
    // no error.
    std::optional<std::size_t> restored;
  };
  // The first case holds the same id twice and still restores 2 items, so equal ids are not
  // merged. A key repeated inside one object does make the file invalid, and one bad item refuses
  // the whole file instead of being skipped.
  const Case cases[] = {
      {"current version", R"({"schemaVersion":1,"items":[)" + kItem + "," + kItem + "]}", 2},
      {"white space around",
       " \n"
       R"({"schemaVersion":1,"items":[)" +
           kItem + "]}\n\t",
       1},
      {"array form", "[1,[" + kItem + "]]", 1},
      {"array form without items", "[1]", 0},
      {"unknown file key", R"({"schemaVersion":1,"items":[)" + kItem + R"(],"writer":"x"})", 1},
      {"empty items", R"({"schemaVersion":1,"items":[]})", 0},
      {"no items key", R"({"schemaVersion":1})", 0},
      {"no version", R"({"items":[)" + kItem + "]}", 0},
      {"version 2", R"({"schemaVersion":2,"items":[)" + kItem + "]}", 0},
      {"version 0", R"({"schemaVersion":0,"items":[)" + kItem + "]}", 0},
      {"null version", R"({"schemaVersion":null,"items":[]})", std::nullopt},
      {"negative version", R"({"schemaVersion":-1,"items":[]})", std::nullopt},
      {"duplicate file key", R"({"schemaVersion":1,"schemaVersion":1,"items":[]})", std::nullopt},
      {"duplicate item key",
       R"({"schemaVersion":1,"items":[{"id":"a","id":"b","text":"t","receivedAt":"t"}]})", std::nullopt},
      {"duplicate attachment key",
       R"({"schemaVersion":1,"items":[{"id":"a","text":"t","receivedAt":"t","attachments":[{"id":"x","id":"y","filePath":"f"}]}]})",
       std::nullopt},
      {"one invalid item among valid ones",
       R"({"schemaVersion":1,"items":[)" + kItem +
           R"(,{"id":"b","text":"t","receivedAt":"t","source":null}]})",
       std::nullopt},
      {"null permission mode",
       R"({"schemaVersion":1,"items":[{"id":"b","text":"t","receivedAt":"t","permissionMode":null}]})",
       std::nullopt},
      {"null origin", R"({"schemaVersion":1,"items":[{"id":"b","text":"t","receivedAt":"t","origin":null}]})",
       std::nullopt},
      {"trailing characters", R"({"schemaVersion":1,"items":[]}x)", std::nullopt},
      {"two documents", R"({"schemaVersion":1,"items":[]}{})", std::nullopt},
      {"only white space", "  \n", std::nullopt},
      {"empty", "", std::nullopt},
      {"byte order mark",
       "\xEF\xBB\xBF"
       R"({"schemaVersion":1,"items":[]})",
       std::nullopt},
      {"items not an array", R"({"schemaVersion":1,"items":{}})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = pending::parse_pending_file(c.text);
    if (!c.restored) {
      EXPECT_FALSE(parsed) << c.what;
      continue;
    }
    ASSERT_TRUE(parsed) << c.what << ": " << parsed.error().message();
    EXPECT_EQ(pending::restorable_items(*parsed).size(), *c.restored) << c.what;
  }
}

TEST(PendingRecords, ReaderReportsWhereTheFileIsBroken) {
  auto parsed =
      pending::parse_pending_file("{\n  \"schemaVersion\": 1,\n  \"items\": [{\"id\": \"p\", \"text\": \"t\"}]\n}");
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().message(), "missing field `receivedAt` at line 3 column 36");
}

TEST(PendingRecords, EmptyQueueIsWrittenWithAnEmptyArray) {
  EXPECT_EQ(pending::pending_file_text({}), "{\n  \"schemaVersion\": 1,\n  \"items\": []\n}");
  auto back = pending::parse_pending_file(pending::pending_file_text({}));
  ASSERT_TRUE(back);
  EXPECT_TRUE(pending::restorable_items(*back).empty());
}

TEST(PendingRecords, WrittenFileHasTheDocumentLayout) {
  // Compared as a whole, so key order, two-space indentation, the empty array on one line and the
  // absent final newline are all fixed. An unset field such as message_metadata leaves no key.
  EXPECT_EQ(pending::pending_file_text({minimal_item()}),
            "{\n"
            "  \"schemaVersion\": 1,\n"
            "  \"items\": [\n"
            "    {\n"
            "      \"id\": \"p1\",\n"
            "      \"source\": \"app\",\n"
            "      \"text\": \"hi\",\n"
            "      \"attachments\": [],\n"
            "      \"permissionMode\": \"default\",\n"
            "      \"receivedAt\": \"2024-05-06T07:08:09+00:00\",\n"
            "      \"origin\": \"app\",\n"
            "      \"outputBinding\": \"appOnly\"\n"
            "    }\n"
            "  ]\n"
            "}");
}

// A session folder that does not exist yet, in a temporary folder.
struct SessionFiles {
  tarvo::testing::TempDir dir;
  fs::path path = dir.path() / "users" / "t_0__u_0" / "conversations" / "conv-1" / "pending.json";
  fs::path bak = fs::path(path.string() + ".bak");
  fs::path tmp = fs::path(path.string() + ".tmp");
};

TEST(PendingRecords, WriteCreatesTheFolderAndKeepsTheFormerFileAsBackup) {
  SessionFiles f;
  ASSERT_TRUE(pending::write_pending(f.path, {minimal_item("p1")}));
  const std::string first = read_bytes(f.path);
  EXPECT_EQ(first, pending::pending_file_text({minimal_item("p1")}));
  EXPECT_FALSE(fs::exists(f.bak)) << "the first write has nothing to back up";
  EXPECT_FALSE(fs::exists(f.tmp));

  ASSERT_TRUE(pending::write_pending(f.path, {minimal_item("p1"), minimal_item("p2")}));
  EXPECT_EQ(read_bytes(f.bak), first);
  EXPECT_EQ(read_bytes(f.path), pending::pending_file_text({minimal_item("p1"), minimal_item("p2")}));
  EXPECT_FALSE(fs::exists(f.tmp));

  ASSERT_TRUE(pending::write_pending(f.path, {}));
  auto text = pending::read_pending_text(f.path);
  // There are two layers: the outer result tells whether reading worked, the inner one whether
  // there was a file. Both have to hold before the text is taken with two dereferences.
  ASSERT_TRUE(text && *text);
  auto back = pending::parse_pending_file(**text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->schema_version, 1u);
  EXPECT_TRUE(back->items.empty());
}

TEST(PendingRecords, WrittenItemsReadBackEqual) {
  SessionFiles f;
  events::PendingItem item = minimal_item();
  item.attachments = {{"a", "C:\\x\\y.png", "image/png", 12, std::nullopt}};
  item.message_metadata = nlohmann::json{{"k", nlohmann::json::array({1, 2})}};
  item.origin =
      events::turn_origin::Im{tarvo::testing::im_ids::dingtalk, "conv-k", "s", std::nullopt, "acc", "th"};
  item.output_binding =
      events::output_binding::Im{tarvo::testing::im_ids::dingtalk, {"conv-1", "conv-k"}, false};
  ASSERT_TRUE(pending::write_pending(f.path, {item, minimal_item("p2")}));
  auto text = pending::read_pending_text(f.path);
  ASSERT_TRUE(text && *text);
  auto back = pending::parse_pending_file(**text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(pending::restorable_items(*back), (std::vector<events::PendingItem>{item, minimal_item("p2")}));
}

TEST(PendingRecords, ReadingNeitherChangesADamagedFileNorConsultsTheBackup) {
  SessionFiles f;
  const std::string damaged = R"({"schemaVersion":1,"items":[{"id":"p","id":"q"}]})";
  write_bytes(f.path, damaged);
  // A valid backup with one item lies beside the damaged file, so a reader that fell back to it
  // would succeed and fail the assertions below.
  write_bytes(f.bak, pending::pending_file_text({minimal_item()}));
  auto text = pending::read_pending_text(f.path);
  ASSERT_TRUE(text && *text);
  auto parsed = pending::parse_pending_file(**text);
  ASSERT_FALSE(parsed);
  // Column 42 is the closing quote of the second id key, so the repeat is reported as soon as the
  // key is read, before its value q.
  EXPECT_EQ(parsed.error().message(), "duplicate field `id` at line 1 column 42");
  EXPECT_EQ(read_bytes(f.path), damaged);

  auto missing = pending::read_pending_text(f.dir.path() / "nowhere" / "pending.json");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
}

TEST(PendingRecords, FailedWritesReportTheErrorAndLeaveTheFileAsItWas) {
  SessionFiles f;
  // A file where the session folder should be: the folder cannot be made.
  write_bytes(f.dir.path() / "blocked", "x");
  EXPECT_FALSE(pending::write_pending(f.dir.path() / "blocked" / "pending.json", {minimal_item()}));

  // A folder where pending.json should be: the move over it fails and the temporary file stays.
  fs::create_directories(f.path / "inside");
  auto st = pending::write_pending(f.path, {minimal_item()});
  ASSERT_FALSE(st);
  EXPECT_TRUE(fs::is_directory(f.path));
  // The temporary file already holds the full new text, which shows that writing is complete
  // before the move is tried.
  EXPECT_EQ(read_bytes(f.tmp), pending::pending_file_text({minimal_item()}));
}

// pending.json as another program reads it: Python's json module.
TEST(PendingRecords, PythonReadsTheFileWithKeysInOrderAndTwoSpaceIndentation) {
  SessionFiles f;
  ASSERT_TRUE(pending::write_pending(f.path, {minimal_item()}));
  const std::string first = read_bytes(f.path);
  // The pairs hook turns each JSON object into a list of key and value pairs, so the keys print in
  // file order; dict() makes the outer list searchable again. The last check writes the parsed
  // document anew with an indent of 2. It can equal the raw text because the item is pure ASCII;
  // json.dumps would escape other characters.
  const char* script = R"PY(
import json, sys
path = sys.argv[1]
raw = open(path, "rb").read().decode("utf-8")
doc = json.load(open(path, encoding="utf-8"), object_pairs_hook=lambda pairs: pairs)
keys = [k for k, _ in doc]
items = dict(doc)["items"]
print(",".join(keys))
print(",".join(k for k, _ in items[0]))
print("final-newline" if raw.endswith("\n") else "no-final-newline")
print("same" if raw == json.dumps(json.loads(raw), indent=2) else "different")
)PY";
  tarvo::testing::ChildRun run;
  run.args = {"python3", "-c", script, f.path.string()};
  auto result = tarvo::testing::run_child("/usr/bin/env", run);
  // env exits with 127 when it cannot find the program, so a machine without Python gets its own
  // message.
  ASSERT_NE(result.exit_code, 127) << "python3 is not installed";
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out,
            "schemaVersion,items\n"
            "id,source,text,attachments,permissionMode,receivedAt,origin,outputBinding\n"
            "no-final-newline\n"
            "same\n");

  ASSERT_TRUE(pending::write_pending(f.path, {minimal_item(), minimal_item("p2")}));
  EXPECT_EQ(read_bytes(f.bak), first);
}

}  // namespace
}  // namespace tarvo::runtime
