/*
 * Pins the JSON form of invocation records and the behaviour of the in-memory store. Records are
 * written to JSON text and read back through the same pair of functions, singly and as an array,
 * and malformed input is judged by how its error message starts. The store test then runs insert,
 * update and lookup in sequence on one store, so each step relies on what the earlier ones left
 * behind.
 */
#include "runtime/agent/agent_invocation_store.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarvo::runtime::agent {
namespace {

// Builds a running background record with both optional refs absent, so a test has to change just
// the fields it is about.
AgentInvocationRecord sample(std::string id = "agent-1") {
  return AgentInvocationRecord{.agent_id = std::move(id),
                               .parent_run_id = "run-p",
                               .child_run_id = "run-c",
                               .status = AgentInvocationStatus::Running,
                               .background = true,
                               .summary_or_output_ref = std::nullopt,
                               .transcript_ref = std::nullopt};
}

TEST(AgentInvocations, JsonHasSevenKeysInOrderWithNulls) {
  // Compares the whole text, so a changed key order, an added space or an absent ref left out
  // instead of written as null would fail here.
  EXPECT_EQ(agent_invocation_to_json(sample()),
            R"({"agent_id":"agent-1","parent_run_id":"run-p","child_run_id":"run-c","status":"Running",)"
            R"("background":true,"summary_or_output_ref":null,"transcript_ref":null})");
  // The round trip uses a record with both refs set, since the text above covers them as null.
  auto full = sample();
  full.status = AgentInvocationStatus::Completed;
  full.summary_or_output_ref = "done";
  full.transcript_ref = "tr-1";
  auto back = agent_invocation_from_json(agent_invocation_to_json(full));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, full);
  const std::vector<AgentInvocationRecord> list = {sample("a"), full};
  auto array = agent_invocations_from_json_array(agent_invocations_to_json_array(list));
  ASSERT_TRUE(array) << array.error().message();
  EXPECT_EQ(*array, list);
  // The array form is indented by two spaces per level, unlike the compact single record above.
  EXPECT_NE(agent_invocations_to_json_array(list).find("\n  {\n    \"agent_id\": \"a\""), std::string::npos);
}

TEST(AgentInvocations, ReadingCases) {
  const std::string head = R"("agent_id":"a","parent_run_id":"p","child_run_id":"c",)";
  struct Case {
    std::string text;
    const char* error_start;  // nullptr: reads
  };
  // The two refs may be missing or null and unknown keys are skipped, while the other five fields
  // are required. A repeated key is an error rather than last one wins, and status names are
  // case-sensitive, so `running` is refused.
  const std::vector<Case> cases = {
      {"{" + head + R"("status":"Pending","background":false})", nullptr},
      {"{" + head + R"("status":"Failed","background":false,"transcript_ref":null,"extra":[1]})", nullptr},
      {"{" + head + R"("status":"Running"})", "missing field `background`"},
      {R"({"agent_id":"a","status":"Running","background":true})", "missing field `parent_run_id`"},
      {"{" + head + R"("status":"Running","background":true,"background":false})",
       "duplicate field `background`"},
      {"{" + head + R"("status":"running","background":true})",
       "unknown variant `running`, expected one of `Pending`, `Running`, `Completed`, `Cancelled`, `Failed`"},
  };
  for (const auto& c : cases) {
    auto record = agent_invocation_from_json(c.text);
    if (!c.error_start) {
      ASSERT_TRUE(record) << c.text << ": " << record.error().message();
      EXPECT_FALSE(record->transcript_ref);
      continue;
    }
    ASSERT_FALSE(record) << c.text;
    // rfind with position 0 matches at the start or not at all, so this is a prefix test and the
    // message may carry further text after it.
    EXPECT_EQ(record.error().message().rfind(c.error_start, 0), 0u) << record.error().message();
  }
}

TEST(AgentInvocations, InMemoryStoreReplacesAndIgnoresUnknownIds) {
  auto store = new_in_memory_agent_invocation_store();
  ASSERT_TRUE(store->insert(sample("a")));
  // Same agent_id but another child run: the second insert must overwrite the first, leaving one
  // record that holds run-2.
  auto second = sample("a");
  second.child_run_id = "run-2";
  ASSERT_TRUE(store->insert(second));
  ASSERT_EQ(store->list().size(), 1u);
  EXPECT_EQ(store->get("a")->child_run_id, "run-2");

  // Updating an unknown id reports success and creates no record, so a caller can't learn from the
  // result whether the id existed.
  EXPECT_TRUE(store->update_status("nobody", AgentInvocationStatus::Failed));
  EXPECT_FALSE(store->get("nobody"));
  EXPECT_TRUE(store->update_refs("nobody", "x", "y"));
  EXPECT_EQ(store->list().size(), 1u);

  ASSERT_TRUE(store->update_status("a", AgentInvocationStatus::Cancelled));
  ASSERT_TRUE(store->update_refs("a", "summary", "transcript"));
  EXPECT_EQ(store->get("a")->status, AgentInvocationStatus::Cancelled);
  EXPECT_EQ(store->get("a")->transcript_ref, "transcript");
  // Both absent clears both.
  ASSERT_TRUE(store->update_refs("a", std::nullopt, std::nullopt));
  EXPECT_FALSE(store->get("a")->summary_or_output_ref);
  EXPECT_FALSE(store->get("a")->transcript_ref);
  // get hands out a copy.
  auto copy = store->get("a");
  // If get exposed the stored record, this rename would show up in the store.
  copy->agent_id = "changed";
  EXPECT_TRUE(store->get("a"));
}

}  // namespace
}  // namespace tarvo::runtime::agent
