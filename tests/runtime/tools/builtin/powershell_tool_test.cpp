#include "runtime/tools/builtin/powershell_tool.h"

#include <future>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "common/async/task.h"
#include "runtime/tools/builtin/powershell_edition.h"
#include "runtime/tools/tool_dispatcher.h"
#include "shell_fixture.h"
#include "support/runtime_events.h"

namespace tarvo::runtime::tools::builtin {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ShellTool = shell_test::ShellFixture;

class ToolCalls {
 public:
  explicit ToolCalls(async::Runtime& rt) : rt_(rt) {}
  ToolCallResult call(const PowerShellTool& tool, json input, ToolExecutionContext context) {
    auto future = boost::asio::co_spawn(rt_.executor(), tool.call(std::move(input), std::move(context)),
                                        boost::asio::use_future);
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "the call did not finish within 60 s";
      return tl::unexpected(execution_failed("late"));
    }
    return future.get();
  }

 private:
  async::Runtime& rt_;
};

ToolExecutionContext context_for(std::optional<fs::path> root) {
  ToolExecutionContext c;
  c.conversation_id = "conv-1";
  c.run_id = "run-1";
  c.tool_call_id = "call-1";
  c.cancellation = cancellation::new_cancellation_handle();
  auto capability = std::make_shared<CapabilityContext>();
  capability->primary_root = std::move(root);
  c.capability_context = capability;
  return c;
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

std::string error_text(const ToolCallResult& r) { return r ? "<ok>" : tool_error_text(r.error()); }

TEST_F(ShellTool, InputValidationMessages) {
  PowerShellTool tool(shell_test::standin_shell());
  const std::pair<json, std::string> cases[] = {
      {json::array(), "Missing required field: command (string)"},
      {json{{"timeout", 5}}, "Missing required field: command (string)"},
      {json{{"command", 42}}, "Field 'command' must be a string, got: 42"},
      {json{{"command", json::array({"aaaaaaaaaa", "bbbbbbbbbb", "cccccccccc", "dd"})}},
       R"(Field 'command' must be a string, got: ["aaaaaaaaaa","bbbbbbbbbb","cccccccccc",)"},
      // Forty characters, not bytes: six of the object's opening, then 34 two-byte letters.
      {json{{"command", {{"k", repeat("\xC3\xA9", 50)}}}},
       "Field 'command' must be a string, got: {\"k\":\"" + repeat("\xC3\xA9", 34)},
  };
  for (const auto& [input, message] : cases) {
    SCOPED_TRACE(input.dump());
    auto v = tool.validate_input(input);
    ASSERT_FALSE(v);
    EXPECT_EQ(tool_error_text(v.error()), "input validation error for tool 'PowerShell': " + message);
  }
  EXPECT_TRUE(tool.validate_input(json{{"command", "ls"}}));
  EXPECT_EQ(tool.name(), "PowerShell");
  EXPECT_TRUE(tool.flag_d());
  EXPECT_FALSE(tool.flag_c());
  EXPECT_TRUE(tool.cancellation_flag());
  EXPECT_FALSE(tool.is_concurrency_safe(json{{"command", "ls"}}));
}

TEST_F(ShellTool, RefusalsBeforeAnyProcessStarts) {
  ToolCalls calls(rt_);
  PowerShellTool tool(shell_test::standin_shell());
  const json touch = {{"command", "touch started"}};
  ToolExecutionContext no_capability = context_for(workspace_);
  no_capability.capability_context = nullptr;
  struct Case {
    const char* name;
    const PowerShellTool* tool;
    json input;
    ToolExecutionContext context;
    std::string error;
  };
  PowerShellTool missing(std::nullopt);
  const Case cases[] = {
      {"no capability context", &tool, touch, no_capability,
       "permission denied: No capability context. Authorized workspace required for file tools."},
      {"no workspace", &tool, touch, context_for(std::nullopt),
       "permission denied: No capability context. Authorized workspace required for file tools."},
      {"command not a string", &tool, json{{"command", 1}}, context_for(workspace_),
       "tool execution failed: Missing required: command"},
      {"no shell on this machine", &missing, touch, context_for(workspace_),
       "tool execution failed: PowerShell not found on this system. Install PowerShell 7 or ensure "
       "powershell.exe "
       "is on PATH."},
      {"background", &tool, json{{"command", "touch started"}, {"run_in_background", true}},
       context_for(workspace_),
       "tool execution failed: PowerShell background execution is unavailable in this context"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_text(calls.call(*c.tool, c.input, c.context)), c.error);
    EXPECT_FALSE(fs::exists(workspace_ / "started"));
  }
}

// The pre-check is the shell-command policy: a destructive command is refused before it could run.
TEST_F(ShellTool, PermissionPreCheckIsTheCommandPolicy) {
  PowerShellTool tool(shell_test::standin_shell());
  auto check = runtime::testing::run_on(
      rt_, tool.check_permissions({{"command", "Format-Volume -DriveLetter D"}}, context_for(workspace_)));
  ASSERT_TRUE(check && *check);
  EXPECT_EQ(permission_result_text(**check), "denied: Refusing: Format-Volume erases data");
}

TEST_F(ShellTool, NotFoundResolutionGivesTheUnknownGuidance) {
  auto none = platform::resolve_powershell_executable("", workspace_ / "no-standin");
  ASSERT_FALSE(none);
  PowerShellTool tool(none);
  auto entry = runtime::testing::run_on(rt_, tool.catalog_entry());
  ASSERT_TRUE(entry);
  EXPECT_TRUE(entry->description.ends_with("\n\n" + std::string(kUnknownGuidance)));
}

TEST_F(ShellTool, CallAnswersTheOutputAndItsData) {
  ToolCalls calls(rt_);
  PowerShellTool tool(shell_test::standin_shell());
  auto r =
      calls.call(tool, {{"command", "printf 'hi\\n'"}, {"run_in_background", "true"}, {"timeout", "5000"}},
                 context_for(workspace_));
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(r->tool_name, "PowerShell");
  EXPECT_EQ(r->content, "hi\n");
  EXPECT_FALSE(r->is_error);
  EXPECT_EQ(r->data["exit_code"], 0);
  EXPECT_EQ(r->data["edition"], "Bash");
  EXPECT_EQ(r->data["stdout_stderr"], "hi\n");

  auto timed_out = calls.call(tool, {{"command", "sleep 5"}, {"timeout", 1500}}, context_for(workspace_));
  EXPECT_EQ(error_text(timed_out),
            "tool execution failed: Command timed out after 2s (exit code 124): sleep 5");
}

// Through the dispatcher as a turn calls it: the validation message and a real run.
TEST_F(ShellTool, DispatchedCalls) {
  auto dispatcher = std::make_shared<ToolDispatcher>(std::make_shared<StorelessCapabilityResolver>());
  dispatcher->register_tool(std::make_shared<PowerShellTool>(shell_test::standin_shell()));
  auto dispatch = [&](json input) {
    auto context = context_for(workspace_);
    context.permission_mode = run::PermissionMode::FullAccess;
    auto out = runtime::testing::run_on(
        rt_, dispatch_tool_call(dispatcher, "PowerShell", std::move(input), context));
    EXPECT_TRUE(out);
    return out ? *out : DispatchOutcome{dispatch_outcome::Failed{execution_failed("late")}};
  };
  auto invalid = dispatch({{"command", 42}});
  ASSERT_TRUE(std::holds_alternative<dispatch_outcome::Failed>(invalid));
  EXPECT_EQ(tool_error_text(std::get<dispatch_outcome::Failed>(invalid).error),
            "input validation error for tool 'PowerShell': Field 'command' must be a string, got: 42");

  auto ran = dispatch({{"command", "printf 'hi\\n'"}});
  ASSERT_TRUE(std::holds_alternative<dispatch_outcome::Completed>(ran))
      << (std::holds_alternative<dispatch_outcome::Failed>(ran)
              ? tool_error_text(std::get<dispatch_outcome::Failed>(ran).error)
              : "not completed");
  EXPECT_EQ(std::get<dispatch_outcome::Completed>(ran).tool_result.content, "hi\n");
}

}  // namespace
}  // namespace tarvo::runtime::tools::builtin
