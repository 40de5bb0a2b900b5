#include "runtime/tools/builtin/powershell_run.h"

#include <gtest/gtest.h>

#include "runtime/tools/builtin/shell_exit_codes.h"
#include "shell_fixture.h"

namespace tarvo::runtime::tools::builtin {
namespace {

namespace fs = std::filesystem;
using ShellTool = shell_test::ShellFixture;

using nlohmann::json;

TEST_F(ShellTool, TimeoutConversion) {
  struct Case {
    json input;
    std::optional<std::uint64_t> catalog;
    std::uint64_t secs;
  };
  const Case cases[] = {
      {{{"timeout", 1500}}, 120, 2},
      {{{"timeout", 1000}}, 120, 1},
      {{{"timeout", 600000}}, 120, 600},
      {{{"timeout", 900000}}, 120, 600},
      {{{"timeout", 0}}, 120, 0},
      {{{"timeout", "5000"}}, 120, 120},
      {{{"timeout", 2.5}}, 120, 120},
      {{{"timeout", 1500.0}}, 120, 120},
      {{{"timeout", -1}}, 120, 120},
      {{{"timeout", nullptr}}, 30, 30},
      {json::object(), std::nullopt, 120},
      {json::object(), 900, 600},
      {{{"timeout", std::numeric_limits<std::uint64_t>::max()}}, 120, 600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.dump());
    EXPECT_EQ(effective_timeout_secs(c.input, c.catalog), c.secs);
  }
}

TEST_F(ShellTool, DescriptionAndBackgroundFlag) {
  EXPECT_EQ(effective_description({{"description", "List files"}}, "ls"), "List files");
  EXPECT_EQ(effective_description({{"description", " \t\n"}}, "ls"), "ls");
  EXPECT_EQ(effective_description({{"description", 5}}, "ls"), "ls");
  EXPECT_TRUE(wants_background({{"run_in_background", true}}));
  EXPECT_FALSE(wants_background({{"run_in_background", "true"}}));
  EXPECT_FALSE(wants_background({{"run_in_background", 1}}));
  EXPECT_FALSE(wants_background(json::object()));
}

TEST_F(ShellTool, SuccessfulResults) {
  struct Case {
    const char* command;
    std::string content;
    int exit_code;
    json semantic;
  };
  const Case cases[] = {
      {"printf 'hi\\n'", "hi\n", 0, nullptr},
      {"grep x /dev/null", "No matches found", 1, "No matches found"},
      {"true", "", 0, nullptr},
      {"pwd", "", 0, nullptr},  // content checked below
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto out = run(request(c.command));
    ASSERT_TRUE(out) << out.error().message();
    if (std::string(c.command) == "pwd") {
      EXPECT_EQ(out->content, fs::canonical(workspace_).string() + "\n");
      continue;
    }
    EXPECT_EQ(out->content, c.content);
    EXPECT_EQ(out->data["exit_code"], c.exit_code);
    EXPECT_EQ(out->data["semantic_message"], c.semantic);
    EXPECT_EQ(out->data["edition"], "Bash");
    EXPECT_EQ(out->data["command"], c.command);
    EXPECT_EQ(out->data["shell_path"], shell_test::standin_path().string());
    EXPECT_EQ(out->data["truncated"], false);
    EXPECT_EQ(out->data["reader_aborted"], false);
    EXPECT_EQ(out->data["stream_timed_out"], false);
  }
  auto keys = json::array();
  auto out = run(request("true"));
  ASSERT_TRUE(out);
  for (auto& [k, v] : out->data.items()) keys.push_back(k);
  EXPECT_EQ(keys.dump(),
            R"(["command","edition","exit_code","reader_aborted","semantic_message","shell_path",)"
            R"("stdout_stderr","stream_timed_out","truncated"])");
}

TEST_F(ShellTool, FailedCommands) {
  const std::string hint127(kCommandNotFoundHint);
  const std::string dep(kDependencyRecoveryHint);
  struct Case {
    const char* command;
    std::string expected_start;
  };
  const Case cases[] = {
      {"echo boom; exit 3", "Command failed with exit code 3: echo boom; exit 3\nboom"},
      {"no-such-program-xyz", "Command failed with exit code 127" + hint127 + ": no-such-program-xyz\n"},
      {"python3 -c 'import nosuchmod'",
       "Command failed with exit code 1" + dep + ": python3 -c 'import nosuchmod'\n"},
      {"chmod -x ./x 2>/dev/null; printf '#!/bin/sh\\n' > x; ./x", "Command failed with exit code 126: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto out = run(request(c.command));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message().substr(0, c.expected_start.size()), c.expected_start)
        << out.error().message();
  }
}

TEST_F(ShellTool, BackgroundIsRefusedBeforeAnythingStarts) {
  auto r = request("touch started");
  r.run_in_background = true;
  auto out = run(std::move(r));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "PowerShell background execution is unavailable in this context");
  EXPECT_FALSE(fs::exists(workspace_ / "started"));
}

TEST_F(ShellTool, SpawnFailureNamesTheCause) {
  auto r = request("true");
  r.shell.path = workspace_ / "missing-shell";
  auto out = run(std::move(r));
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().message().starts_with("Failed to spawn PowerShell: ")) << out.error().message();
}

TEST_F(ShellTool, ScriptsWithoutThePreludeAreRefusedByTheStandin) {
  auto out = platform::Command(shell_test::standin_path().string())
                 .args({"-NoProfile", "-NonInteractive", "-Command", "printf 'hi\\n'"})
                 .output();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status.code, 64);
  EXPECT_EQ(out->err, "pwsh stand-in: unexpected arguments or prelude\n");
  EXPECT_EQ(out->out, "");
  auto extra = platform::Command(shell_test::standin_path().string())
                   .args({"-NoProfile", "-Command", std::string(platform::kPowerShellPrelude) + "true"})
                   .output();
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->status.code, 64);
  EXPECT_EQ(platform::kPowerShellPrelude.size(), 220u);
}

}  // namespace
}  // namespace tarvo::runtime::tools::builtin
