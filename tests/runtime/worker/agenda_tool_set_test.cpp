// The agenda tools exist only for runs of a digital employee, each on a binding of its own, and read an
// input that is not an object as one without any field.
#include <algorithm>

#include "common/async/block_on.h"
#include "runtime/tools/builtin/agenda/agenda_fixture.h"
#include "runtime/tools/builtin/agenda/agenda_tool.h"
#include "runtime/tools/tool_catalog.h"
#include "runtime/worker/runtime_tool_sets.h"

namespace tarvo::runtime::tools::builtin::agenda::testing {
namespace {

// The agenda tools as the run's tool set builds them.
class AgendaToolSet : public AgendaFixture {
 protected:
  void SetUp() override {
    AgendaFixture::SetUp();
    dispatcher_ = build_tools(kEmployee);
  }
  // The tool set of one run; no employee id: an ordinary run.
  std::shared_ptr<ToolDispatcher> build_tools(std::optional<std::string> employee_id) {
    ToolBuildContext build;
    build.workspace_root = workspace_;
    build.user_root_provider = user_storage_;
    build.agenda_text = std::move(employee_id);
    return block_on(runtime::worker::build_runtime_tools(std::move(build), registry_));
  }
};

TEST_F(AgendaToolSet, OnlyRunsOfAnEmployeeGetTheSixEachOnItsOwnBinding) {
  auto ordinary = build_tools(std::nullopt);
  for (std::string_view name : AGENDA_TOOLS) EXPECT_FALSE(ordinary->find_tool(name)) << name;

  std::vector<const AgendaTool*> tools;
  for (std::string_view name : AGENDA_TOOLS) {
    auto tool = std::dynamic_pointer_cast<const AgendaTool>(dispatcher_->find_tool(name));
    ASSERT_TRUE(tool) << name;
    EXPECT_EQ(tool->name(), name);
    EXPECT_EQ(tool->binding().employee_id, kEmployee);
    EXPECT_EQ(tool->binding().store->root(), user_root() / "agenda");
    EXPECT_TRUE(tool->binding().store->shares_lock_with(store()));
    for (const AgendaTool* earlier : tools) {
      EXPECT_NE(&earlier->binding(), &tool->binding()) << name;
      EXPECT_NE(earlier->binding().store.get(), tool->binding().store.get()) << name;
    }
    const bool listing = name == kListAgendaItems || name == kListAgendaOccurrences;
    EXPECT_EQ(tool->flag_c(), listing) << name;
    EXPECT_FALSE(tool->is_concurrency_safe(json::object())) << name;
    auto entry = block_on(tool->catalog_entry());
    EXPECT_TRUE(entry.description.starts_with("【自用】")) << name;
    EXPECT_EQ(entry.read_only, listing ? 1 : 0) << name;
    EXPECT_EQ(entry.destructive, name == kCancelAgendaItem ? 1 : 0) << name;
    EXPECT_TRUE(entry.capabilities.empty()) << name;
    tools.push_back(tool.get());
  }
  // In the catalog right after SearchMemory, in their own order.
  auto names = builtin_tool_names();
  auto first = std::find(names.begin(), names.end(), "SearchMemory");
  ASSERT_NE(first, names.end());
  for (std::string_view name : AGENDA_TOOLS) {
    ASSERT_NE(++first, names.end());
    EXPECT_EQ(*first, name);
  }
}

TEST_F(AgendaToolSet, AnInputThatIsNoObjectHasNoFields) {
  struct Case {
    std::string tool;
    std::string error;  // empty: succeeds with "[]"
  };
  const std::vector<Case> cases = {
      {"create_agenda_item", "input validation error for tool 'create_agenda_item': missing field 'title'"},
      {"update_agenda_item", "input validation error for tool 'update_agenda_item': missing 'id'"},
      {"cancel_agenda_item", "input validation error for tool 'cancel_agenda_item': missing 'id'"},
      {"skip_occurrence", "input validation error for tool 'skip_occurrence': missing 'id'"},
      {"list_agenda_occurrences",
       "input validation error for tool 'list_agenda_occurrences': missing 'agenda_item_id'"},
      {"list_agenda_items", ""},
  };
  for (const json& input : {json::array({"title", "t"}), json("id"), json(5), json(nullptr)}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.tool + " " + input.dump());
      auto result = call(c.tool, input);
      if (c.error.empty()) {
        ASSERT_TRUE(result) << tool_error_text(result.error());
        EXPECT_EQ(result->content, "[]");
      } else {
        ASSERT_FALSE(result);
        EXPECT_EQ(tool_error_text(result.error()), c.error);
        EXPECT_TRUE(std::holds_alternative<tool_error::InputValidation>(result.error()));
      }
    }
  }
  // A required string given as another type is missing as well.
  EXPECT_EQ(failure("cancel_agenda_item", json{{"id", 5}}),
            "input validation error for tool 'cancel_agenda_item': missing 'id'");
  EXPECT_TRUE(item_files().empty());
}

}  // namespace
}  // namespace tarvo::runtime::tools::builtin::agenda::testing
