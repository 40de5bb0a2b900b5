/*
 * Builds the agent services against a fresh home folder and checks which definitions, stores and
 * log records come out. A signed-in storage directs the build to the user's root, where agent
 * files can add to or replace the built-ins; a signed-out one directs it to the data home. The
 * tests prepare files first, then build, because definitions and the invocation file are taken in
 * during the build. Captured log records show whether a problem was reported, and how often.
 */
#include "runtime/agent/agent_runtime_services.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/agent/agent_registry.h"
#include "runtime/agent/agent_stores.h"
#include "runtime/agent/async_task_store.h"
#include "storage/current_user_storage.h"
#include "support/log_capture.h"
#include "support/test_home.h"

namespace tarvo::runtime::agent {
namespace {

namespace fs = std::filesystem;

// `extra` lands inside the front matter just before the closing marker, so it must end with a
// newline or the marker would join its last line.
std::string agent_file(const std::string& name, const std::string& extra = "") {
  return "---\nname: " + name + "\ndescription: from a file\n" + extra + "---\nYou review.\n";
}

// Sets just the id and leaves the other fields at their defaults, which is enough for tests that
// count records or check that a file appears.
AgentInvocationRecord invocation(std::string id) {
  AgentInvocationRecord r;
  r.agent_id = std::move(id);
  return r;
}

std::vector<std::string> names(const AgentRuntimeServices& s) {
  std::vector<std::string> out;
  for (const auto& d : s.agent_registry->list_agent_definitions()) out.push_back(d.name);
  return out;
}

class AgentServices : public testing::FreshHomeTest {
 protected:
  // Uses EXPECT_TRUE because the ASSERT macros return without a value and so can't be used in a
  // function that returns one.
  std::shared_ptr<storage::CurrentUserStorage> signed_in() {
    auto storage = std::make_shared<storage::CurrentUserStorage>(tarvo_home());
    EXPECT_TRUE(storage->activate(7, 9));
    return storage;
  }
  // Dereferences paths(), so the tests call it on a storage that signed_in has activated.
  fs::path user_root(const storage::CurrentUserStorage& s) { return s.paths()->user_root; }
  // Collects log records from the moment the fixture is constructed, so those written during a
  // build are included.
  testing::ProcessLog log_{"app_lib::runtime::agent"};
};

TEST_F(AgentServices, BuiltInsOnlyWithoutAgentFolderAndStoresUnderTheUserRoot) {
  auto storage = signed_in();
  // remove_all accepts a folder that doesn't exist, so this holds whether or not sign-in created
  // it.
  fs::remove_all(user_root(*storage) / "agents");
  auto services = build_agent_runtime_services(storage, {});
  EXPECT_EQ(names(*services),
            (std::vector<std::string>{"daily_assistant_agent", "explore", "general-purpose"}));
  // The build creates the transcript folder but not the invocation file, which appears with the
  // first write.
  EXPECT_TRUE(fs::is_directory(user_root(*storage) / "subagent_transcripts"));
  EXPECT_FALSE(fs::exists(user_root(*storage) / "agent_invocations.json"));
  // A pointer dynamic_cast yields null for another type, which tells the file-backed store from
  // the in-memory fallback.
  EXPECT_TRUE(dynamic_cast<FileAgentInvocationStore*>(services->agent_stores->invocations.get()));
  EXPECT_TRUE(services->task_notifications);
  EXPECT_TRUE(services->background_tasks);
  EXPECT_EQ(services->user_storage, storage);
  EXPECT_TRUE(log_.records().empty());
}

TEST_F(AgentServices, UserFilesReplaceBuiltInsAndBrokenOnesWarnOnce) {
  auto storage = signed_in();
  const fs::path agents = user_root(*storage) / "agents";
  // Takes the name of a built-in, so the definition from the file must replace it rather than
  // stand beside it.
  testing::write_text_file(agents / "explore.md", agent_file("explore", "allowed_tools: [Write]\n"));
  testing::write_text_file(agents / "a.md", agent_file("reviewer", "max_iterations: 3\n"));
  testing::write_text_file(agents / "b.md", agent_file("reviewer", "max_iterations: 4\n"));
  testing::write_text_file(agents / "broken.md", "no front matter");
  // These hold valid front matter, so any that were loaded would show up as an extra name in the
  // list below. `README.MD` shows that the extension is matched by case, and a file named just
  // `.md` doesn't count.
  for (const char* ignored : {"notes.txt", "README.MD", "plain", ".md"})
    testing::write_text_file(agents / ignored, agent_file(std::string("ignored-") + ignored));

  auto services = build_agent_runtime_services(storage, {});
  EXPECT_EQ(names(*services),
            (std::vector<std::string>{"daily_assistant_agent", "explore", "general-purpose", "reviewer"}));
  auto explore = services->agent_registry->get_agent_definition("explore");
  ASSERT_TRUE(explore);
  EXPECT_TRUE(explore->user_defined);
  EXPECT_EQ(explore->allowed_tools, std::vector<std::string>{"Write"});
  // The file sets no permission mode, so this is the value a user definition gets without one.
  EXPECT_EQ(explore->permission_mode, AgentPermissionMode::bubble);

  // Among files of one name the one listed last wins.
  std::string last;
  // The order of directory_iterator is unspecified, so the test lists the folder itself to learn
  // which of the two files comes last. With a.md last the limit is 3, otherwise 4.
  for (const auto& e : fs::directory_iterator(agents)) {
    const auto n = e.path().filename().string();
    if (n == "a.md" || n == "b.md") last = n;
  }
  EXPECT_EQ(services->agent_registry->get_agent_definition("reviewer")->max_iterations,
            last == "a.md" ? 3u : 4u);

  const auto warnings = log_.messages_with("agent md parse failed");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("agent md parse failed [user] " + (agents / "broken.md").string() +
                             ": missing YAML frontmatter in " + (agents / "broken.md").string()),
            std::string::npos);
  // The broken file accounts for the single record: neither the ignored files nor the two sharing
  // a name are logged.
  EXPECT_EQ(log_.records().size(), 1u);
}

TEST_F(AgentServices, BadInvocationFileFallsBackToMemoryAndStaysUntouched) {
  auto storage = signed_in();
  const fs::path file = user_root(*storage) / "agent_invocations.json";
  testing::write_text_file(file, "x");
  auto services = build_agent_runtime_services(storage, {});
  // One unreadable invocation file moves both stores to memory, transcripts included, so the pair
  // is never half on disk.
  EXPECT_TRUE(dynamic_cast<InMemoryAgentInvocationStore*>(services->agent_stores->invocations.get()));
  EXPECT_TRUE(dynamic_cast<InMemorySubagentTranscriptStore*>(services->agent_stores->transcripts.get()));
  // The fallback store accepts records, and the comparison below shows that they don't reach the
  // damaged file.
  ASSERT_TRUE(services->agent_stores->invocations->insert(invocation("a")));
  EXPECT_EQ(log_.messages_with("[agent-runtime-services] storage unavailable: ").size(), 1u);
  EXPECT_EQ(testing::read_text_file(file), "x");
  EXPECT_EQ(names(*services).size(), 3u);
}

// The storage is never activated here, so there is no user root and the data home takes its place,
// with the same rule that the file appears at the first insert.
TEST_F(AgentServices, SignedOutUsesTheDataHomeAndOnlyBuiltIns) {
  auto storage = std::make_shared<storage::CurrentUserStorage>(tarvo_home());
  auto services = build_agent_runtime_services(storage, {});
  EXPECT_EQ(names(*services).size(), 3u);
  EXPECT_TRUE(fs::is_directory(tarvo_home() / "subagent_transcripts"));
  EXPECT_FALSE(fs::exists(tarvo_home() / "agent_invocations.json"));
  ASSERT_TRUE(services->agent_stores->invocations->insert(invocation("a")));
  EXPECT_TRUE(fs::exists(tarvo_home() / "agent_invocations.json"));
}

TEST_F(AgentServices, RebuildsShareOneInvocationStorePerFile) {
  auto storage = signed_in();
  auto first = build_agent_runtime_services(storage, {});
  auto second = build_agent_runtime_services(storage, {});
  // A sub-agent of the first build still writing must not lose what the second build records.
  ASSERT_EQ(first->agent_stores->invocations, second->agent_stores->invocations);
  ASSERT_TRUE(first->agent_stores->invocations->insert(invocation("old")));
  ASSERT_TRUE(second->agent_stores->invocations->insert(invocation("new")));
  // Drops both builds, so the third can't lean on services still held by the test and must
  // nevertheless list both records.
  first.reset();
  second.reset();
  auto third = build_agent_runtime_services(storage, {});
  EXPECT_EQ(third->agent_stores->invocations->list().size(), 2u);
}

}  // namespace
}  // namespace tarvo::runtime::agent
