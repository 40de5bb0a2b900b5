/*
 * Covers the file-backed stores for invocations and sub-agent transcripts, mostly by comparing
 * exact file contents. Opening reads the invocation file if there is one and creates the
 * transcript folder; after that, changes are made in memory and the whole list is written out
 * again. Unlike the in-memory store, the file store keeps several records with one agent id, and
 * updates by id reach the first of them. Transcripts take one file per reference, with the name
 * derived from the reference.
 */
#include "runtime/agent/agent_stores.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage/fs_atomic.h"
#include "support/test_home.h"

namespace tarvo::runtime::agent {
namespace {

namespace fs = std::filesystem;

// The child run id can be chosen so that records sharing an agent id can still be told apart.
AgentInvocationRecord rec(std::string id, std::string child = "child-1") {
  return AgentInvocationRecord{.agent_id = std::move(id),
                               .parent_run_id = "run-p",
                               .child_run_id = std::move(child),
                               .status = AgentInvocationStatus::Running,
                               .background = false,
                               .summary_or_output_ref = std::nullopt,
                               .transcript_ref = std::nullopt};
}

class InvocationFile : public ::testing::Test {
 protected:
  // Both paths lie under a `root` folder that the fixture doesn't create, so a test that starts
  // with open() also covers a missing parent folder.
  fs::path file() const { return dir_.path() / "root" / "agent_invocations.json"; }
  fs::path transcripts() const { return dir_.path() / "root" / "subagent_transcripts"; }
  // Can be called repeatedly within a test; the paths stay the same, so a later open finds what
  // earlier steps left on disk.
  Result<AgentStores> open() { return load_agent_invocations(file(), transcripts()); }
  testing::TempDir dir_;
};

TEST_F(InvocationFile, OpenWritesNothingAndFirstInsertCreatesTheFile) {
  auto stores = open();
  ASSERT_TRUE(stores) << stores.error().message();
  EXPECT_TRUE(fs::is_directory(transcripts()));
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_TRUE(stores->invocations->list().empty());
  ASSERT_TRUE(stores->invocations->insert(rec("a")));
  // The full text pins indentation, key order, explicit nulls and the absence of a final newline.
  EXPECT_EQ(testing::read_text_file(file()),
            "[\n  {\n    \"agent_id\": \"a\",\n    \"parent_run_id\": \"run-p\",\n    \"child_run_id\": "
            "\"child-1\",\n"
            "    \"status\": \"Running\",\n    \"background\": false,\n    \"summary_or_output_ref\": null,\n"
            "    \"transcript_ref\": null\n  }\n]");
}

TEST_F(InvocationFile, OpenRefusesDamagedFilesAndLeavesThemAlone) {
  const std::string head = R"({"agent_id":"a","parent_run_id":"p","child_run_id":"c",)";
  struct Case {
    std::string text;
    bool opens;
  };
  // Whitespace around the array is fine, but an empty file is not an empty list, and text after
  // the array is refused. One bad record fails the whole open rather than being skipped, and the
  // top level must be an array.
  const std::vector<Case> cases = {
      {"[]", true},
      {" \n[ ]\n\t", true},
      {"[" + head + R"("status":"Pending","background":true}])", true},
      {"", false},
      {"x", false},
      {"[] x", false},
      {"[" + head + R"("status":"Running"}])", false},
      {"[" + head + R"("status":"running","background":true}])", false},
      {"[" + head + R"("status":"Running","background":true,"background":false}])", false},
      {"{}", false},
  };
  for (const auto& c : cases) {
    testing::write_text_file(file(), c.text);
    auto stores = open();
    EXPECT_EQ(static_cast<bool>(stores), c.opens) << c.text;
    // Runs for files that open as well as for those that don't: reading never rewrites, not even
    // to normalize whitespace.
    EXPECT_EQ(testing::read_text_file(file()), c.text);
  }
  testing::write_text_file(file(), "[]");
  auto empty = open();
  ASSERT_TRUE(empty);
  // An update for an unknown id succeeds, and the file still holds an empty list afterwards.
  ASSERT_TRUE(empty->invocations->update_status("nobody", AgentInvocationStatus::Failed));
  EXPECT_EQ(testing::read_text_file(file()), "[]");
}

TEST_F(InvocationFile, FirstRecordOfAnIdAndRewritesForUnknownIds) {
  // The refs are left out and an unknown key is added, so this record loads but differs from what
  // the store would write.
  testing::write_text_file(file(),
                           R"([{"agent_id":"a","parent_run_id":"p","child_run_id":"c1","status":"Failed",)"
                           R"("background":true,"extra":1}])");
  auto stores = open();
  ASSERT_TRUE(stores) << stores.error().message();
  auto& store = *stores->invocations;
  ASSERT_EQ(store.list().size(), 1u);
  EXPECT_EQ(store.list()[0].summary_or_output_ref, std::nullopt);
  // Appends instead of replacing, so the list becomes c1 then c2, both with id `a`. The two
  // updates below change c1 and leave c2 running.
  ASSERT_TRUE(store.insert(rec("a", "c2")));
  ASSERT_TRUE(store.update_status("a", AgentInvocationStatus::Completed));
  ASSERT_TRUE(store.update_refs("a", "sum", "subagent://c1"));
  auto all = store.list();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].status, AgentInvocationStatus::Completed);
  EXPECT_EQ(all[0].transcript_ref, "subagent://c1");
  EXPECT_EQ(all[1].status, AgentInvocationStatus::Running);
  EXPECT_EQ(all[1].transcript_ref, std::nullopt);
  // Lookup follows the same rule as the updates and gives the first record of the id.
  EXPECT_EQ(store.get("a")->child_run_id, "c1");

  // With the file removed, its return proves that an update matching no record still writes the
  // list.
  fs::remove(file());
  ASSERT_TRUE(store.update_refs("unknown", "x", "y"));
  EXPECT_EQ(testing::read_text_file(file()), agent_invocations_to_json_array(all));  // unknown keys are gone

  // The completion goes by child run id to that record's agent id, so it reaches the first record of the id.
  ASSERT_TRUE(store.update_status("a", AgentInvocationStatus::Running));
  ASSERT_TRUE(mark_invocation_completed(store, "c2"));
  EXPECT_EQ(store.list()[0].status, AgentInvocationStatus::Completed);
  EXPECT_EQ(store.list()[1].status, AgentInvocationStatus::Running);
  ASSERT_TRUE(store.insert(rec("b", "c3")));
  ASSERT_TRUE(mark_invocation_completed(store, "c3"));
  EXPECT_EQ(store.get("b")->status, AgentInvocationStatus::Completed);
  // A child run id that no record carries is not an error.
  ASSERT_TRUE(mark_invocation_completed(store, "no-such-run"));
}

TEST_F(InvocationFile, FailedWriteKeepsTheRecordAndTheOldFile) {
  auto stores = open();
  ASSERT_TRUE(stores);
  auto& store = *stores->invocations;
  ASSERT_TRUE(store.insert(rec("first")));
  const std::string before = testing::read_text_file(file());

  // The write dies between the temporary file and the rename.
  storage::testing::set_write_atomic_fault(storage::testing::AtomicWriteStep::Sync);
  // The result is held in a variable so the fault can be cleared before any check; left set, it
  // would also hit later writes.
  const Status failed = store.insert(rec("second"));
  storage::testing::set_write_atomic_fault(std::nullopt);
  EXPECT_FALSE(failed);
  EXPECT_EQ(testing::read_text_file(file()), before);
  // The folder listing shows that the failed write leaves no temporary file behind.
  EXPECT_EQ(testing::list_dir(file().parent_path()),
            (std::vector<std::string>{"agent_invocations.json", "subagent_transcripts"}));
  // The insert reported failure, yet the record stays in memory, so a failed result does not mean
  // the change was undone.
  EXPECT_EQ(store.list().size(), 2u);

  // This write succeeds and carries the whole list, which brings `second` to disk as well.
  ASSERT_TRUE(store.update_status("first", AgentInvocationStatus::Completed));
  // Releases the stores so the next open depends on the file. `store` refers into what is released
  // here and must not be used after this line.
  stores.value() = {};
  auto reopened = open();
  ASSERT_TRUE(reopened) << reopened.error().message();
  ASSERT_EQ(reopened->invocations->list().size(), 2u);
  EXPECT_EQ(reopened->invocations->list()[1].agent_id, "second");
}

TEST_F(InvocationFile, TranscriptFolderThatCannotBeCreatedFailsTheOpen) {
  // A regular file occupies the folder's path, so the directory can't be created and the open
  // fails as a whole.
  testing::write_text_file(transcripts(), "a file where the folder belongs");
  EXPECT_FALSE(open());
}

TEST(TranscriptStore, FileNames) {
  const fs::path folder = "/t";
  struct Case {
    std::string reference, file;
  };
  const std::vector<Case> cases = {
      {"subagent://child-1234-abcd", "child-1234-abcd.json"},
      {"subagent://", ".json"},
      {"", ".json"},
      {"plain/ref.v2", "plain_ref_v2.json"},
      {"Subagent://x", "Subagent___x.json"},
      {"subagent://a_b", "a_b.json"},
      {"subagent://日本", "__.json"},
      {"subagent://../../etc/passwd", "______etc_passwd.json"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(transcript_file_path(folder, c.reference), folder / c.file) << c.reference;
}

TEST(TranscriptStore, FileAndMemoryVariants) {
  testing::TempDir dir;
  FileSubagentTranscriptStore file_store(dir.path());
  InMemorySubagentTranscriptStore memory;
  // One entry has a tool name and the other doesn't, so the text check below sees both a string
  // and null.
  const std::vector<SubagentTranscriptEntryRecord> entries = {{"assistant", "calling", "call-1", "Read"},
                                                              {"tool", "contents", "call-1", std::nullopt}};
  // Runs the same steps through the base class, so both variants must agree on them.
  for (SubagentTranscriptStore* store :
       std::initializer_list<SubagentTranscriptStore*>{&file_store, &memory}) {
    // A reference that was never saved loads as success with no value, whereas a saved empty
    // transcript loads as an empty list. Callers have to check both the result and the optional
    // inside it.
    auto never = store->load_transcript("subagent://never");
    ASSERT_TRUE(never);
    EXPECT_EQ(*never, std::nullopt);
    ASSERT_TRUE(store->save_transcript("subagent://empty", {}));
    auto empty = store->load_transcript("subagent://empty");
    ASSERT_TRUE(empty && *empty);
    EXPECT_TRUE((*empty)->empty());
    ASSERT_TRUE(store->save_transcript("subagent://child-1", entries));
    auto back = store->load_transcript("subagent://child-1");
    ASSERT_TRUE(back && *back);
    EXPECT_EQ(**back, entries);
  }
  EXPECT_EQ(testing::read_text_file(dir.path() / "empty.json"), "[]");
  EXPECT_EQ(
      testing::read_text_file(dir.path() / "child-1.json"),
      "[\n  {\n    \"role\": \"assistant\",\n    \"content\": \"calling\",\n    \"tool_call_id\": "
      "\"call-1\",\n"
      "    \"tool_name\": \"Read\"\n  },\n  {\n    \"role\": \"tool\",\n    \"content\": \"contents\",\n"
      "    \"tool_call_id\": \"call-1\",\n    \"tool_name\": null\n  }\n]");

  // The file variant folds references onto one file; the memory variant keeps them apart.
  ASSERT_TRUE(file_store.save_transcript("child-1", {}));
  ASSERT_TRUE(memory.save_transcript("child-1", {}));
  // Saving under `child-1` overwrote child-1.json, so the file store now gives an empty
  // transcript, while memory still has the two entries saved under the full reference.
  EXPECT_TRUE((*file_store.load_transcript("subagent://child-1"))->empty());
  EXPECT_EQ((*memory.load_transcript("subagent://child-1"))->size(), 2u);

  // tool_call_id is null and tool_name is missing altogether; both forms read as absent.
  testing::write_text_file(dir.path() / "old.json",
                           R"([{"role":"user","content":"hi","tool_call_id":null}])");
  auto old = file_store.load_transcript("subagent://old");
  ASSERT_TRUE(old && *old) << (old ? "" : old.error().message());
  EXPECT_EQ((**old)[0].tool_name, std::nullopt);
  // Without `content` the load fails, which differs from the empty success given for a file that
  // isn't there.
  testing::write_text_file(dir.path() / "bad.json", R"([{"role":"user"}])");
  EXPECT_FALSE(file_store.load_transcript("subagent://bad"));
}

}  // namespace
}  // namespace tarvo::runtime::agent
