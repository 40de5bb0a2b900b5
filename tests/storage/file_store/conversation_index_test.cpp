// index.json reading: the direct reader of the writer's own form must give exactly what the strict reader
// and the record give, and hand everything unusual (valid or not) over to them.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <optional>

#include "common/json_record.h"
#include "storage/file_store/conversation_index.h"
#include "storage/file_store/file_store_test_support.h"
#include "storage/file_store/index_in_place.h"
#include "storage/file_store/paths.h"

namespace tarvo::storage::file_store {
namespace {

// The title mixes characters that JSON must escape with multi-byte ones and a plain slash, and the
// optional parts are set, so a round trip covers the writer's escaping as well as the nested
// project.
ConversationIndexEntry full_entry() {
  ConversationIndexEntry e;
  e.id = "conv-1";
  e.title = "Quote \" slash \\ tab \t line \n 对话 /";
  e.created_at = "2026-01-02T03:04:05.000000000+00:00";
  e.updated_at = "2026-01-03T03:04:05.000000000+00:00";
  e.is_archived = true;
  e.kind = ConversationKind::ExpertTeam;
  e.source_label = "飞书";
  e.workspace_name = "repo";
  e.source_project = ConversationSourceProject{"p1", "Project"};
  e.is_pinned = true;
  e.pinned_at = "2026-01-04T00:00:00+00:00";
  return e;
}

class ConversationIndexRead : public test::StoreTest {};

TEST_F(ConversationIndexRead, WriterOutputIsReadDirectlyAndRoundTrips) {
  // The counterpart to the full entry: an empty title, and optional parts left at their defaults.
  ConversationIndexEntry plain;
  plain.id = "conv-2";
  plain.title = "";
  plain.updated_at = "u";
  const std::vector<ConversationIndexEntry> entries = {full_entry(), plain};
  ASSERT_TRUE(write_global_index(global_index_path(root_), entries));
  const std::string text = read_bytes(global_index_path(root_));
  auto direct = read_plain_global_index(text);
  ASSERT_TRUE(direct) << "the writer's own form must not need the strict reader";
  EXPECT_EQ(direct->conversations, entries);
  auto read = read_global_index(root_);
  ASSERT_TRUE(read) << read.error().full_text();
  EXPECT_EQ(*read, entries);
}

// Every document either goes through the direct reader with the strict reader's very result, or is handed
// over (`direct` false); either way read_global_index answers what the strict reader answers.
TEST_F(ConversationIndexRead, DirectReaderAgreesWithTheStrictReader) {
  struct Case {
    const char* name;
    std::string text;
    bool direct;
  };
  const std::vector<Case> cases = {
      {"empty list", R"({"conversations":[]})", true},
      {"white space everywhere", " \r\n{ \"conversations\" :\t[ ] }\n", true},
      {"nulls and defaults",
       R"({"conversations":[{"id":"a","title":"t","createdAt":null,"updatedAt":"u","isArchived":false,)"
       R"("sourceLabel":null,"workspaceName":null,"sourceProject":null,"isPinned":null,"pinnedAt":null}]})",
       true},
      {"kind absent", R"({"conversations":[{"id":"a","title":"t","updatedAt":"u","isArchived":false}]})", true},
      {"every kind",
       R"({"conversations":[{"id":"a","title":"t","updatedAt":"u","isArchived":false,"kind":"im"},)"
       R"({"id":"b","title":"t","updatedAt":"u","isArchived":false,"kind":"employee"},)"
       R"({"id":"c","title":"t","updatedAt":"u","isArchived":false,"kind":"user"}]})",
       true},
      {"escapes", R"({"conversations":[{"id":"a","title":"\"\\\/\b\f\n\r\t","updatedAt":"u","isArchived":true}]})",
       true},
      {"unicode escape", R"({"conversations":[{"id":"a","title":"\u00e9","updatedAt":"u","isArchived":true}]})",
       false},
      {"unknown key skipped by the record",
       R"({"conversations":[{"id":"a","title":"t","updatedAt":"u","isArchived":false,"extra":[1,{}]}]})", false},
      {"unknown top-level key", R"({"conversations":[],"version":2})", false},
      {"project with an extra key",
       R"({"conversations":[{"id":"a","title":"t","updatedAt":"u","isArchived":false,)"
       R"("sourceProject":{"id":"p","name":"n","x":1}}]})",
       false},
      {"duplicate field", R"({"conversations":[{"id":"a","id":"b","title":"t","updatedAt":"u","isArchived":false}]})",
       false},
      {"duplicate list", R"({"conversations":[],"conversations":[]})", false},
      {"missing title", R"({"conversations":[{"id":"a","updatedAt":"u","isArchived":false}]})", false},
      {"missing list", R"({})", false},
      {"wrong type", R"({"conversations":[{"id":"a","title":"t","updatedAt":"u","isArchived":"yes"}]})", false},
      {"null kind", R"({"conversations":[{"id":"a","title":"t","updatedAt":"u","isArchived":false,"kind":null}]})",
       false},
      {"unknown kind", R"({"conversations":[{"id":"a","title":"t","updatedAt":"u","isArchived":false,"kind":"bot"}]})",
       false},
      {"number title", R"({"conversations":[{"id":"a","title":7,"updatedAt":"u","isArchived":false}]})", false},
      {"control character", "{\"conversations\":[{\"id\":\"a\x01\",\"title\":\"t\",\"updatedAt\":\"u\",\"isArchived\":false}]}",
       false},
      {"byte-order mark", "\xEF\xBB\xBF{\"conversations\":[]}", false},
      {"trailing characters", R"({"conversations":[]} x)", false},
      {"trailing comma", R"({"conversations":[{"id":"a","title":"t","updatedAt":"u","isArchived":false},]})", false},
      {"cut short", R"({"conversations":[{"id":"a","title":"t")", false},
      {"not an object", R"([])", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The strict reader's answer is the reference, computed afresh for each text, so the table
    // does not have to say which documents are valid.
    auto strict = from_json_text<GlobalIndex>(c.text);
    auto direct = read_plain_global_index(c.text);
    EXPECT_EQ(direct.has_value(), c.direct);
    if (direct) {
      // Accepting a document that the strict reader rejects would be as wrong as reading other
      // values from it.
      ASSERT_TRUE(strict) << strict.error().full_text();
      EXPECT_EQ(direct->conversations, strict->conversations);
    }
    // Only the main file is written, so there is no backup to recover from, and a text the strict
    // reader rejects has to fail here too.
    write_bytes(global_index_path(root_), c.text);
    auto read = read_global_index(root_);
    ASSERT_EQ(read.has_value(), strict.has_value()) << (read ? "" : read.error().full_text());
    if (read) {
      EXPECT_EQ(*read, strict->conversations);
    }
  }
}

class ConversationIndexAppend : public test::StoreTest {};

// An append leaves the very text a whole write of the same entries gives, from every starting shape: so
// the readers, the backup recovery and the direct reader see nothing new.
TEST_F(ConversationIndexAppend, LeavesTheTextOfAWholeWrite) {
  // One appended entry has its optional parts set and the other is sparse, so both shapes are
  // added behind existing text.
  ConversationIndexEntry second = full_entry();
  second.id = "conv-2";
  ConversationIndexEntry third;
  third.id = "conv-3";
  third.title = "第三";
  third.updated_at = "u";
  // A starting state comes either from raw text in before or from entries in had, written by the
  // whole writer. With neither, the first append has to create the index.
  struct Case {
    const char* name;
    std::optional<std::string> before;  // none: no index file
    std::vector<ConversationIndexEntry> had;
  } cases[] = {
      {"absent", std::nullopt, {}},
      {"empty list", "{\n  \"conversations\": []\n}", {}},
      {"one entry", std::nullopt, {full_entry()}},
      {"two entries", std::nullopt, {full_entry(), third}},
      {"compact text", R"({"conversations":[{"id":"conv-1","title":"t","updatedAt":"u"}]})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = global_index_path(root_);
    std::filesystem::remove(path);
    std::vector<ConversationIndexEntry> expected = c.had;
    if (c.before) {
      write_bytes(path, *c.before);
      auto read = read_global_index(root_);
      ASSERT_TRUE(read);
      // The expected list starts from what the reader makes of the raw text. For the compact text,
      // the first append must therefore also bring the old entry into the writer's layout.
      expected = *read;
    } else if (!c.had.empty()) {
      ASSERT_TRUE(write_global_index(path, c.had));
    }
    // The second append works on a file that the first one left, so the result of an append must
    // itself be a valid starting point.
    for (const auto* entry : {&second, &third}) {
      ASSERT_TRUE(append_global_index_entry(root_, *entry));
      // An append does not look for an equal id: the case with two entries ends as conv-1, conv-3,
      // conv-2, conv-3.
      expected.push_back(*entry);
    }
    // Both files have to be captured now, because the whole writes below replace them.
    const std::string appended = read_bytes(path);
    const std::string backup = read_bytes(with_appended_extension(path, "bak"));
    // The backup holds the index as it was before the last entry, as after a whole write.
    ASSERT_TRUE(write_global_index(path, std::vector<ConversationIndexEntry>(expected.begin(), expected.end() - 1)));
    // The second whole write turns the first one's text into the backup. With four expected
    // entries the backup holds three, the same state the last append must have left behind.
    ASSERT_TRUE(write_global_index(path, expected));
    EXPECT_EQ(appended, read_bytes(path));
    EXPECT_EQ(backup, read_bytes(with_appended_extension(path, "bak")));
    auto read = read_global_index(root_);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, expected);
  }
}

class ConversationIndexInPlace : public test::StoreTest {};

// Creates and message-time updates written in place, mixed with whole writes, fresh memories and files
// changed behind the store's back: after every step the index and its backup hold exactly what whole writes
// of the same steps leave (the backup: the index before the step), and an index cut short afterwards is
// recovered from the backup as the state before the last step. `in_place` says whether the step may keep
// index.json's file (a whole write replaces it).
TEST_F(ConversationIndexInPlace, KeepsTheFilesOfWholeWritesAndTheirRecovery) {
  // Create and Touch go through the layout memory. Whole writes the index without telling it,
  // Forget clears it, and SpoilBackup changes the backup file alone.
  enum Kind { Create, Touch, Whole, Forget, SpoilBackup };
  struct Step {
    Kind kind;
    const char* id = "";
    const char* time = "";  // the new updatedAt of a touch
    // Checked after steps that write the index. Forget and SpoilBackup leave the loop body before
    // that check, so the value has no effect for them.
    bool in_place = false;
  };
  // t1, t2 and t3 are 35 characters long, like the time each entry is created with, so a new one
  // can take the old one's bytes without moving the text after it.
  const char* t1 = "2026-02-01T10:00:00.000000001+00:00";
  const char* t2 = "2026-02-01T10:00:00.000000002+00:00";
  const char* t3 = "2026-02-01T10:00:00.000000003+00:00";
  // At 25 characters it would leave a gap of ten, so this touch has to replace the file. The touch
  // after it may work in place again.
  const char* shorter = "2026-02-01T10:00:01+00:00";
  // In each case the first two creates replace the file, and later steps may keep it. A whole
  // write, a forgotten layout, a time of another length or a changed backup costs one replacing
  // write, after which the next step is in place again. Times need not rise: the first case ends
  // by setting b back from t3 to t1.
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"touches after creates",
       {{Create, "a"},
        {Create, "b"},
        {Create, "c", "", true},
        {Touch, "b", t1, true},
        {Touch, "a", t2, true},
        {Touch, "b", t3, true},
        {Touch, "b", t1, true}}},
      {"creates after touches",
       {{Create, "a"},
        {Create, "b"},
        {Touch, "a", t1, true},
        {Create, "c", "", true},
        {Touch, "c", t2, true},
        {Create, "d", "", true},
        {Touch, "a", t3, true}}},
      {"a whole write between",
       {{Create, "a"},
        {Create, "b"},
        {Touch, "a", t1, true},
        {Touch, "b", t1, true},
        {Whole, "a"},
        {Touch, "b", t2},
        {Touch, "a", t3, true},
        {Create, "c", "", true}}},
      {"a time of another length",
       {{Create, "a"},
        {Create, "b"},
        {Touch, "a", t1, true},
        {Touch, "a", shorter},
        {Touch, "b", t2, true},
        {Touch, "b", t3, true}}},
      {"a fresh memory",
       {{Create, "a"},
        {Create, "b"},
        {Touch, "a", t1, true},
        {Forget},
        {Create, "c"},
        {Touch, "b", t2, true},
        {Forget},
        {Touch, "c", t3},
        {Touch, "c", t1, true}}},
      {"a backup changed by someone else",
       {{Create, "a"},
        {Create, "b"},
        {Touch, "a", t1, true},
        {Touch, "b", t2, true},
        {SpoilBackup},
        {Touch, "a", t3},
        {Create, "c", "", true}}},
  };
  const auto path = global_index_path(root_);
  const auto backup_path = with_appended_extension(path, "bak");
  // Builds the expected text from the entries alone, without the files or the layout, so an error
  // in an in-place edit cannot slip into the expectation.
  auto whole_text = [](const std::vector<ConversationIndexEntry>& entries) {
    GlobalIndex index;
    index.conversations = entries;
    return to_json_pretty(encode(index));
  };
  // A kept file keeps its inode number and a replaced one gets another. A missing file gives 0, so
  // the first create counts as a replacement.
  auto inode = [](const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path);
    std::filesystem::remove(backup_path);
    // Must start empty together with the files: positions remembered from the previous case would
    // describe an index that has been removed.
    IndexLayout layout;
    // Here before is the state ahead of the latest writing step, which is what the backup must
    // hold and what recovery must return.
    std::vector<ConversationIndexEntry> entries, before;
    int n = 0;
    for (const auto& step : c.steps) {
      SCOPED_TRACE(::testing::Message() << "step " << ++n);
      if (step.kind == Forget) {
        // Only the memory goes; the files and the expected entries stay. The next write must still
        // give the right text and backup without remembered positions.
        layout.forget();
        continue;
      }
      if (step.kind == SpoilBackup) {
        // Someone else's write of the backup.
        write_bytes(backup_path, read_bytes(backup_path) + " ");
        continue;
      }
      // Taken before the step, because afterwards there is nothing left to compare the new number
      // with.
      const auto ino = inode(path);
      before = entries;
      if (step.kind == Create) {
        ConversationIndexEntry e;
        e.id = step.id;
        // Quotes grow when escaped and the Chinese characters take three bytes each, so remembered
        // positions have to count bytes of the written text, not characters of the title.
        e.title = std::string("对话 \"") + step.id + "\"";
        e.created_at = "2026-01-01T00:00:00.000000001+00:00";
        // Both times are equal at first, so the same text stands twice in the entry and a touch
        // must change the one under updatedAt.
        e.updated_at = e.created_at;
        entries.push_back(e);
        ASSERT_TRUE(append_global_index_entry(root_, e, &layout));
      } else if (step.kind == Touch) {
        for (auto& e : entries)
          if (e.id == step.id) {
            e.updated_at = step.time;
            break;
          }
        // The outer result tells whether the update worked, the inner one whether an entry with
        // the id was found.
        auto touched = set_global_index_updated_at(root_, step.id, step.time, &layout);
        ASSERT_TRUE(touched) << touched.error().full_text();
        EXPECT_TRUE(*touched);
      } else {
        // The new title has another length, which shifts the text behind it. Positions still held
        // by the layout are now wrong, and the next touch must find that out by itself.
        entries.front().title = "renamed elsewhere";
        ASSERT_TRUE(write_global_index(path, entries));
      }
      EXPECT_EQ(read_bytes(path), whole_text(entries));
      // Skipped for the first create, which has no earlier index to back up.
      if (!before.empty()) { EXPECT_EQ(read_bytes(backup_path), whole_text(before)); }
      // Works in both directions: a step marked in place must keep the file, and an unmarked one
      // must have replaced it.
      EXPECT_EQ(inode(path) == ino, step.in_place);
    }
    // A write cut short: the reader serves the state before the last step and repairs the main file.
    const std::string text = read_bytes(path);
    // Half of the text cannot be complete JSON, as the closing brackets are gone, so the reader
    // has to turn to the backup.
    write_bytes(path, text.substr(0, text.size() / 2));
    auto read = read_global_index(root_);
    ASSERT_TRUE(read) << read.error().full_text();
    EXPECT_EQ(*read, before);
    // Reading also writes: the recovered state is put back into the main file in the writer's
    // layout.
    EXPECT_EQ(read_bytes(path), whole_text(before));
  }
  // No entry with the id: nothing written, whichever way.
  IndexLayout layout;
  // The index is the one recovered at the end of the last case, while the layout is new and
  // remembers nothing.
  const std::string kept = read_bytes(path);
  auto missing = set_global_index_updated_at(root_, "nobody", t1, &layout);
  // An unknown id is a successful call that answers false, so callers must look at the inner value
  // to learn that nothing changed.
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  EXPECT_EQ(read_bytes(path), kept);
}

}  // namespace
}  // namespace tarvo::storage::file_store
