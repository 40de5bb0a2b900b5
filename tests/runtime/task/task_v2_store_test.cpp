/*
 * Drives TaskV2Store against a temporary folder and checks both what its calls return and the
 * bytes they leave on disk. Ids come from a `.highwatermark` file that holds the last number given
 * out, while each record lives in a JSON file named after its id. Allocating an id and creating
 * its record are separate steps, so a test may plant a record or a mark between them. The later
 * tests open several store values on one folder to show that ids stay distinct and that a hold
 * taken through one value keeps another waiting.
 */
#include "runtime/task/task_v2_store.h"

#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_home.h"

namespace tarvo::runtime::task {
namespace {

namespace fs = std::filesystem;

// Sets only the plain fields. Optional ones such as active_form, owner and metadata stay absent,
// so a test that needs them assigns them itself.
TaskRecord task(std::string id) {
  TaskRecord r;
  r.id = std::move(id);
  r.subject = "subject";
  r.description = "description";
  r.session_id = "c1";
  r.parent_run_id = "run-1";
  return r;
}

// The text the store itself would write for `task(id)`, used both to plant files and to compare
// them byte for byte.
std::string task_text(const std::string& id) { return task_record_to_json(task(id)); }

// Keeps the order of the records, so a comparison also checks how the listing is sorted.
std::vector<std::string> ids(const std::vector<TaskRecord>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.id);
  return out;
}

class TaskListStore : public ::testing::Test {
 protected:
  // Only names the folder and does not create it, so a test can start with no folder on disk.
  fs::path root() const { return dir_.path() / "conversations" / "c1" / "tasks"; }
  testing::TempDir dir_;
};

TEST_F(TaskListStore, HighWaterMarkParses) {
  struct Case {
    const char* text;
    std::uint64_t next;
  };
  // The mark is the last id used, so the next id is mark + 1: " 7\n" gives 8. Surrounding
  // whitespace and a plus sign are accepted. Text that is negative, not a number, followed by
  // other characters or too big for 64 bits counts as no mark, and numbering starts at 1. The last
  // row must stay last, because it leaves the mark at 18446744073709551615 for the check after the
  // loop.
  const Case cases[] = {{" 7\n", 8}, {"7", 8},
                        {"+7", 8},   {"-7", 1},
                        {"abc", 1},  {"", 1},
                        {"7x", 1},   {"99999999999999999999", 1},
                        {"0", 1},    {"18446744073709551614", 18446744073709551615u}};
  for (const auto& c : cases) {
    testing::write_text_file(root() / ".highwatermark", c.text);
    auto store = TaskV2Store::open(root());
    auto id = store.allocate_task_id();
    ASSERT_TRUE(id) << c.text;
    EXPECT_EQ(*id, c.next) << c.text;
    // The mark is rewritten as bare digits, so " 7\n" becomes "8" with no whitespace left.
    EXPECT_EQ(testing::read_text_file(root() / ".highwatermark"), std::to_string(c.next));
  }
  EXPECT_FALSE(TaskV2Store::open(root()).allocate_task_id());  // the mark is at its largest value
  fs::remove(root() / ".highwatermark");
  EXPECT_EQ(*TaskV2Store::open(root()).allocate_task_id(), 1u);
  EXPECT_EQ(testing::read_text_file(root() / ".highwatermark"), "1");
  EXPECT_FALSE(fs::exists(root() / ".highwatermark.tmp"));
}

TEST_F(TaskListStore, CreateLoadUpdateDelete) {
  auto store = TaskV2Store::open(root());
  testing::write_text_file(root() / ".highwatermark", "7");
  testing::write_text_file(root() / "8.json", task_text("8"));
  // The mark alone decides the id: with 7 stored the answer is 8 although 8.json already exists.
  // It is also read at the call, since the store was opened before the mark was written.
  EXPECT_EQ(*store.allocate_task_id(), 8u);
  auto clash = store.create_task_record("", task("8"));
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().message(), "task already exists: 8");
  // The refused create does not give its number back, so allocation moves on to 9.
  EXPECT_EQ(*store.allocate_task_id(), 9u);

  // A missing record is a successful load holding nullopt, not an error. Update treats the same
  // absence as an error and must not create the file, and delete answers false.
  EXPECT_EQ(*store.load_task_record("", "42"), std::nullopt);
  auto missing = store.update_task_record("", task("42"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "task not found: 42");
  EXPECT_FALSE(fs::exists(root() / "42.json"));
  EXPECT_EQ(*store.delete_task_record("", "42"), false);

  TaskRecord full = task("9");
  full.active_form = "读取中";
  full.owner = "*";
  full.status = TaskStatus::in_progress;
  full.blocks = {"10"};
  // An empty map is not the same as no map: this one is written as `"metadata": {}`, while an
  // absent one leaves the key out altogether.
  full.metadata = std::map<std::string, nlohmann::json>{};
  ASSERT_TRUE(store.create_task_record("", full));
  const std::string written = testing::read_text_file(root() / "9.json");
  // Pins the file format: key order, two-space indent, camelCase keys, an empty array on one line,
  // non-ASCII text unescaped and no newline at the end.
  EXPECT_EQ(
      written,
      "{\n  \"id\": \"9\",\n  \"subject\": \"subject\",\n  \"description\": \"description\",\n"
      "  \"activeForm\": \"读取中\",\n  \"owner\": \"*\",\n  \"status\": \"in_progress\",\n  \"blocks\": [\n"
      "    \"10\"\n  ],\n  \"blockedBy\": [],\n  \"metadata\": {},\n  \"sessionId\": \"c1\",\n"
      "  \"parentRunId\": \"run-1\"\n}");
  EXPECT_EQ(**store.load_task_record("", "9"), full);
  // Update replaces the whole record instead of merging. `task("9")` has no owner, activeForm or
  // metadata, so the values written above disappear from the file.
  ASSERT_TRUE(store.update_task_record("", task("9")));
  EXPECT_EQ(testing::read_text_file(root() / "9.json"), task_text("9"));
  EXPECT_EQ(testing::read_text_file(root() / "9.json").find("metadata"), std::string::npos);
  EXPECT_FALSE(fs::exists(root() / "9.tmp"));
  EXPECT_EQ(*store.delete_task_record("", "9"), true);
  EXPECT_FALSE(fs::exists(root() / "9.json"));

  // Unknown keys are dropped on rewrite; a null optional reads as absent.
  testing::write_text_file(root() / "5.json",
                           R"({"id":"5","subject":"s","description":"d","activeForm":null,)"
                           R"("status":"pending","blocks":[],"blockedBy":[],"sessionId":"c1",)"
                           R"("parentRunId":"r","colour":"blue"})");
  auto five = store.load_task_record("", "5");
  ASSERT_TRUE(five && *five);
  EXPECT_EQ((*five)->active_form, std::nullopt);
  ASSERT_TRUE(store.update_task_record("", **five));
  EXPECT_EQ(testing::read_text_file(root() / "5.json").find("colour"), std::string::npos);
  EXPECT_EQ(testing::read_text_file(root() / "5.json").find("activeForm"), std::string::npos);
}

TEST_F(TaskListStore, FileNamesOfIds) {
  auto store = TaskV2Store::open(root());
  struct Case {
    std::string id, file;
  };
  // Letters, digits and '_' stay, and other characters become '-', one for each character and not
  // for each byte: "任务1" is seven bytes but gives "--1". Bytes that are not valid UTF-8 give one
  // '-' each. Since ".." turns into "--", it cannot name the parent folder.
  const std::vector<Case> cases = {{"a/b:c", "a-b-c.json"}, {"a.b", "a-b.json"},   {"任务1", "--1.json"},
                                   {"", ".json"},           {"x_Y9", "x_Y9.json"}, {"..", "--.json"},
                                   {"\xff\xfe", "--.json"}};
  for (const auto& c : cases) EXPECT_EQ(store.task_file("", c.id), root() / c.file) << c.id;
  // The first argument picks a subfolder and goes through the same replacement. Empty means the
  // root itself.
  EXPECT_EQ(store.task_file("team/x", "1"), root() / "team-x" / "1.json");
  EXPECT_EQ(store.high_water_mark_file(), root() / ".highwatermark");
  // "a.b" and "a-b" address one file.
  ASSERT_TRUE(store.create_task_record("", task("a.b")));
  // The message names the id that was asked for, not the "a.b" stored in that file.
  EXPECT_EQ(store.create_task_record("", task("a-b")).error().message(), "task already exists: a-b");
}

TEST_F(TaskListStore, ListingOrderAndFailures) {
  auto store = TaskV2Store::open(root());
  EXPECT_TRUE(store.list_task_records("")->empty());  // no folder yet
  for (const char* id : {"10", "2", "x"})
    testing::write_text_file(root() / (std::string(id) + ".json"), task_text(id));
  // The listing takes only names with a lower-case `.json` ending and something before it. The
  // files holding "not json" would make it fail if they were picked up.
  testing::write_text_file(root() / "3.tmp", "not json");
  testing::write_text_file(root() / ".highwatermark", "10");
  testing::write_text_file(root() / ".json", task_text(""));
  testing::write_text_file(root() / "u.JSON", "not json");
  auto listed = store.list_task_records("");
  ASSERT_TRUE(listed) << listed.error().message();
  // Numeric ids sort by value, so 2 comes before 10, which text order would reverse. Other ids
  // follow them.
  EXPECT_EQ(ids(*listed), (std::vector<std::string>{"2", "10", "x"}));
  ASSERT_TRUE(store.load_task_record("", ""));
  EXPECT_TRUE(*store.load_task_record("", ""));  // the empty id's file loads, though the listing skips it

  testing::write_text_file(root() / "bad.json", R"({"id":"bad","subject":"s"})");
  // One bad record fails the whole listing, yet the other records can still be loaded one at a
  // time.
  EXPECT_FALSE(store.list_task_records(""));
  EXPECT_TRUE(*store.load_task_record("", "2"));
  auto bad = store.load_task_record("", "bad");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("missing field"), std::string::npos);

  // In turn: no sessionId, a status outside the known set, and the id key given twice.
  for (const char* broken :
       {R"({"id":"n","subject":"s","description":"d","status":"pending","blocks":[],)"
        R"("blockedBy":[],"parentRunId":"r"})",
        R"({"id":"n","subject":"s","description":"d","status":"done","blocks":[],)"
        R"("blockedBy":[],"sessionId":"c","parentRunId":"r"})",
        R"({"id":"n","id":"m","subject":"s","description":"d","status":"pending","blocks":[],)"
        R"("blockedBy":[],"sessionId":"c","parentRunId":"r"})"}) {
    testing::write_text_file(root() / "n.json", broken);
    EXPECT_FALSE(store.load_task_record("", "n")) << broken;
  }
  // The byte \xff is not valid UTF-8, so this is reported as a failed read with the path, and the
  // absent fields are never mentioned.
  testing::write_text_file(root() / "n.json", "{\"id\":\"\xff\"}");
  auto unreadable = store.load_task_record("", "n");
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message(), "failed to read task file " + (root() / "n.json").string());
}

TEST_F(TaskListStore, ThirtyTwoThreadsThroughSeparateValuesGetDistinctIds) {
  constexpr int kThreads = 32;
  // Sized before the threads start. Each thread writes only to its own index, so the vectors need
  // no lock.
  std::vector<std::uint64_t> got(kThreads, 0);
  std::vector<std::string> errors(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // Every thread opens its own store, so exclusion cannot rest on a member of one object. It
      // must also treat both spellings as the same folder, or two threads could read the same
      // mark.
      auto store = TaskV2Store::open(i % 2 ? root() : root() / "." / "");  // one folder, two spellings
      auto id = store.allocate_task_id();
      if (!id) {
        errors[i] = id.error().message();
        return;
      }
      got[i] = *id;
      if (auto st = store.create_task_record("", task(std::to_string(*id))); !st)
        errors[i] = st.error().message();
    });
  }
  // Join comes before any read of `got` or `errors`, which the threads write without locking.
  for (auto& t : threads) t.join();
  for (const auto& e : errors) EXPECT_EQ(e, "");
  EXPECT_EQ(std::set<std::uint64_t>(got.begin(), got.end()).size(), static_cast<std::size_t>(kThreads));
  EXPECT_EQ(TaskV2Store::open(root()).list_task_records("")->size(), static_cast<std::size_t>(kThreads));
  // A new folder starts at 1, so 32 allocations with no gap or repeat end at exactly 32.
  EXPECT_EQ(testing::read_text_file(root() / ".highwatermark"), "32");
}

TEST_F(TaskListStore, HeldUpdateIsOneStep) {
  auto store = TaskV2Store::open(root());
  ASSERT_TRUE(store.create_task_record("", task("1")));
  auto hold = store.hold();
  ASSERT_TRUE(hold);
  // Loading works while this same thread has the hold, so a read does not wait for it.
  auto loaded = store.load_task_record("", "1");
  ASSERT_TRUE(loaded && *loaded);
  TaskRecord claimed = **loaded;
  claimed.owner = "scout";
  // The held form is handed the existing hold, so the load and the write fall under one hold with
  // no other allocation between them.
  ASSERT_TRUE(store.update_task_record_held(*hold, "", claimed));
  // Another value on the same folder waits for the hold: try it from a thread that must not finish first.
  std::atomic<bool> other_done{false};
  std::thread other([&] {
    auto second = TaskV2Store::open(root());
    (void)second.allocate_task_id();
    other_done = true;
  });
  EXPECT_FALSE(other_done.load());
  { auto released = std::move(*hold); }
  // The block above moves the hold into a local that dies at its closing brace, which lets the
  // other thread go on. Joining before that release would never return.
  other.join();
  EXPECT_TRUE(other_done.load());
  EXPECT_EQ((**store.load_task_record("", "1")).owner, "scout");
}

}  // namespace
}  // namespace tarvo::runtime::task
