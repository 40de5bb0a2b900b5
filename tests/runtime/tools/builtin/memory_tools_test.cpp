// WriteMemory and SearchMemory through their calls, on a user root under a temporary data home.
#include "runtime/tools/builtin/memory_tools.h"

#include <gtest/gtest.h>

#include "common/async/block_on.h"
#include "common/async/runtime.h"
#include "runtime/memory/memory_fixture.h"
#include "support/checked_runtime.h"

namespace tarvo::runtime::memory {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The store's fixture with the two tools over its folders, called on a runtime of their own.
class ProjectMemory : public testing::ProjectMemory {
 protected:
  // The runtime has to be running before call() blocks on its executor.
  ProjectMemory() { runtime_.start(); }
  // Waits for the tool's coroutine to finish, so the tests can read results and files straight
  // after it.
  tools::ToolCallResult call(const tools::RuntimeTool& tool, nlohmann::json input) {
    return async::block_on(runtime_.executor(), tool.call(std::move(input), tools::ToolExecutionContext{}));
  }
  // Gives a fixed text for a success, so an unexpected one shows up as a plain mismatch instead of
  // reading an error that is not there.
  static std::string error(const tools::ToolCallResult& r) {
    return r ? std::string("(no error)") : tools::tool_error_text(r.error());
  }

  // Both tools get the same root and workspace as the fixture, which is why store_ can be used to
  // find what they wrote.
  tools::builtin::WriteMemoryTool write_{root_, workspace_};
  tools::builtin::SearchMemoryTool search_{root_, workspace_};
  // Declared last and so destroyed first, while the tools that ran on it still exist.
  async::Runtime runtime_{tarvo::test::checked_runtime_options()};
};

TEST_F(ProjectMemory, WriteMemoryAndSearchMemoryTools) {
  const json input = {{"name", "Lint rule"}, {"memory_type", "project_constraint"},
                      {"description", "run clang-format"}, {"content", "Always format before committing."}};
  auto first = call(write_, input);
  ASSERT_TRUE(first) << error(first);
  // The file name depends on name and description only, not on the type or content.
  const std::string path = "entries/" + memory_entry_stem("Lint rule", "run clang-format") + ".md";
  EXPECT_EQ(first->data, (json{{"name", "Lint rule"}, {"path", path}, {"status", "saved"}}));
  EXPECT_EQ(first->content, first->data.dump(2));
  const ProjectMemoryStore& store = store_;
  EXPECT_TRUE(store.dir.filename().string().starts_with("my-project-"));
  EXPECT_TRUE(fs::is_regular_file(store.dir / path));
  // Saving the same entry again leads to the same path instead of a second file.
  EXPECT_EQ(call(write_, input)->data["path"], path);

  // Upper case on purpose: the stored texts have only "format", so the search must ignore case.
  auto found = call(search_, {{"query", "FORMAT"}});
  ASSERT_TRUE(found) << error(found);
  EXPECT_EQ(found->data, (json{{"count", 1},
                               {"results", {{{"content", "Always format before committing."},
                                             {"description", "run clang-format"},
                                             {"name", "Lint rule"},
                                             {"type", "project_constraint"}}}},
                               {"status", "ok"}}));
  // The stored texts do contain the letter "a", yet such one-character words find nothing. No
  // match is still an "ok" answer with an empty list.
  EXPECT_EQ(call(search_, {{"query", "a 1"}})->data, (json{{"count", 0}, {"results", json::array()}, {"status", "ok"}}));
}

TEST_F(ProjectMemory, WriteMemoryInputErrorsWriteNothing) {
  // The rows fix the order of the checks: name, memory_type and its value, description, content.
  // The type is case-sensitive, a blank name or description counts as missing, and input that is
  // not an object fails at the first field.
  struct Case {
    json input;
    std::string error;
  } cases[] = {
      {json::array(), "missing 'name'"},
      {{{"name", "n"}}, "missing 'memory_type'"},
      {{{"name", "n"}, {"memory_type", "Feedback"}},
       "unknown memory_type 'Feedback'. Valid: user_preference, project_constraint, reference_info, feedback"},
      {{{"name", "n"}, {"memory_type", "feedback"}}, "missing 'description'"},
      {{{"name", "n"}, {"memory_type", "feedback"}, {"description", "d"}}, "missing 'content'"},
      {{{"name", "  "}, {"memory_type", "feedback"}, {"description", "d"}, {"content", "c"}}, "missing 'name'"},
      {{{"name", "n"}, {"memory_type", "feedback"}, {"description", "\t"}, {"content", "c"}}, "missing 'description'"},
  };
  for (const auto& c : cases) EXPECT_EQ(error(call(write_, c.input)), "tool execution failed: " + c.error) << c.input.dump();
  // Not even the folder may be made for refused input.
  EXPECT_FALSE(fs::exists(root_ / "project_memories"));
  EXPECT_EQ(error(call(search_, json::object())), "tool execution failed: missing 'query'");
}

}  // namespace
}  // namespace tarvo::runtime::memory
