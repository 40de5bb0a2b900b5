#include "runtime/tools/builtin/team/task_list.h"

#include <nlohmann/json.hpp>

#include "task_fixture.h"

namespace tarvo::runtime::tools::builtin::team {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class TaskLocation : public testing::TaskFixture {};

TEST_F(TaskLocation, TeamPathsWinThenTheFirstStorageRootPresent) {
  const fs::path team_root = temp.path() / "team-root";
  const fs::path data_home = storage::registered_data_home_dir();
  struct Case {
    const char* label;
    std::optional<runtime::agent::TeamPaths> team_paths;
    std::optional<std::string> storage_root;
    std::optional<std::string> services_root;
    fs::path folder;
  };
  const Case cases[] = {
      {"team alpha, storage root also set", runtime::agent::TeamPaths{team_root, "alpha"}, "/srv/store", std::nullopt,
       team_root / "teams" / "alpha" / "tasks"},
      {"team paths without a team", runtime::agent::TeamPaths{team_root, std::nullopt}, std::nullopt, std::nullopt,
       team_root / "tasks"},
      {"context root before the services' root", std::nullopt, "/srv/store", "/srv/services",
       fs::path("/srv/store/conversations/conv-1/tasks")},
      {"services' root", std::nullopt, std::nullopt, "/srv/services",
       fs::path("/srv/services/conversations/conv-1/tasks")},
      {"neither: the registered data home", std::nullopt, std::nullopt, std::nullopt,
       data_home / "conversations" / "conv-1" / "tasks"},
  };
  for (const Case& c : cases) {
    ToolExecutionContext ctx = context;
    ctx.team_paths = c.team_paths;
    ctx.storage_root = c.storage_root;
    if (c.services_root) ctx.runtime_services = std::make_shared<AttachedRuntimeServices>(AttachedRuntimeServices{c.services_root});
    auto location = resolve_task_list_location(ctx);
    ASSERT_TRUE(location) << c.label;
    EXPECT_EQ(location->folder, c.folder) << c.label;
    EXPECT_EQ(location->store.root(), c.folder) << c.label;
    EXPECT_FALSE(fs::exists(c.folder)) << c.label << ": resolving must not create the folder";
  }
}

TEST_F(TaskLocation, StorageRootFallbacks) {
  const fs::path home = "/data/home";
  const fs::path profile = "/home/u";
  struct Case {
    std::optional<std::string> context_root, services_root;
    std::optional<fs::path> data_home;
    fs::path profile;
    std::optional<fs::path> chosen;
  };
  const Case cases[] = {
      {"/a", "/b", home, profile, fs::path("/a")},
      {std::nullopt, "/b", home, profile, fs::path("/b")},
      {std::nullopt, std::nullopt, home, profile, home},
      {std::nullopt, std::nullopt, std::nullopt, profile, profile / ".vostrand"},
      {std::nullopt, std::nullopt, std::nullopt, fs::path(), std::nullopt},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(choose_task_storage_root(c.context_root, c.services_root, c.data_home, c.profile), c.chosen)
        << "case " << i;
  }
}

TEST_F(TaskLocation, OneFolderOneLockAndSanitisedFileNames) {
  auto a = resolve_task_list_location(context);
  ToolExecutionContext spelled = context;
  spelled.storage_root = (store_root / "." / "").string();
  auto b = resolve_task_list_location(spelled);
  ToolExecutionContext other = context;
  other.conversation_id = "conv-2";
  auto c = resolve_task_list_location(other);
  ASSERT_TRUE(a && b && c);
  EXPECT_TRUE(a->store.shares_lock_with(b->store));
  EXPECT_FALSE(a->store.shares_lock_with(c->store));
  {
    // A held lock of one folder leaves another folder's writers free.
    auto held = a->store.hold();
    ASSERT_TRUE(held);
    auto created = dispatch("TaskCreate", json{{"subject", "s"}, {"description", "d"}}, other);
    ASSERT_TRUE(created) << testing::error_text(created);
  }
  EXPECT_EQ(a->store.task_file("", "7/../x").filename(), "7----x.json");
  EXPECT_EQ(a->store.task_file("", " 7 ").filename(), "-7-.json");
}

TEST_F(TaskLocation, JsonViewAndSummaryLine) {
  task::TaskRecord bare = record("3", "Write tests");
  EXPECT_EQ(task_record_json(bare).dump(),
            R"({"activeForm":null,"blockedBy":[],"blocks":[],"description":"D","id":"3","metadata":null,)"
            R"("owner":null,"status":"pending","subject":"Write tests"})");

  task::TaskRecord full = bare;
  full.status = task::TaskStatus::in_progress;
  full.owner = "researcher";
  full.active_form = "Writing";
  full.blocked_by = {"1", "2"};
  full.blocks = {"9"};
  full.metadata = std::map<std::string, json>{{"k", json{{"n", nullptr}}}};
  full.owner_agent_id = "id-x";
  EXPECT_EQ(task_record_json(full).dump(),
            R"({"activeForm":"Writing","blockedBy":["1","2"],"blocks":["9"],"description":"D","id":"3",)"
            R"("metadata":{"k":{"n":null}},"owner":"researcher","status":"in_progress","subject":"Write tests"})");

  struct Case {
    task::TaskRecord record;
    std::string line;
  };
  task::TaskRecord owned = bare;
  owned.owner = "";
  task::TaskRecord blocked = bare;
  blocked.status = task::TaskStatus::completed;
  blocked.blocked_by = {"10"};
  const Case cases[] = {
      {full, "#3 [in_progress] Write tests (researcher) [blocked by #1, #2]"},
      {bare, "#3 [pending] Write tests"},
      {owned, "#3 [pending] Write tests ()"},
      {blocked, "#3 [completed] Write tests [blocked by #10]"},
  };
  for (const Case& c : cases) EXPECT_EQ(task_summary_line(c.record), c.line);
}

}  // namespace
}  // namespace tarvo::runtime::tools::builtin::team
