/*
 * Checks how shell commands are recognised as package installs, how error lines and output tails
 * are cut from their output, how failures are categorised, and what gets written to the metrics
 * file. The first tests call these functions directly with literal input. The next ones call the
 * recorder and read its JSON lines back through the fixture's metrics(). The last two run real
 * commands, so the same records are checked at the end of the whole path from request to file.
 */
#include "runtime/tools/builtin/shell_diagnostics.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shell_fixture.h"

namespace tarvo::runtime::tools::builtin {
namespace {

namespace fs = std::filesystem;
using ShellDiagnostics = shell_test::ShellFixture;

using nlohmann::json;

// Parses each non-empty line as its own JSON document, in file order, so tests can index records
// by the order they were written. A malformed line makes json::parse throw, which fails the
// calling test.
std::vector<json> metric_lines(const std::string& text) {
  std::vector<json> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (!line.empty()) out.push_back(json::parse(line));
    // The last line may lack a newline. Without this break, npos + 1 would wrap to 0 and the loop
    // would start over forever.
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

TEST_F(ShellDiagnostics, EcosystemNeedlesInTableOrder) {
  // Order matters because the needles overlap: "pnpm install" contains "npm install", and "uv pip
  // install x" contains "pip install", so the longer names have to win. A bare "uvx" or "npm init"
  // installs nothing and gives no ecosystem.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"pnpm install", "pnpm"},
      {"PNPM ADD left-pad", "pnpm"},
      {"npm install x", "npm"},
      {"npm i left-pad", "npm"},
      {"npm init", std::nullopt},
      {"yarn add x", "yarn"},
      {"uv pip install x", "uv-pip"},
      {"pip3 install x", "pip"},
      {"python -m pip install x", "pip"},
      {"uvx ruff", "uvx"},
      {"uvx", std::nullopt},
      {"ls", std::nullopt},
  };
  for (const auto& [command, ecosystem] : cases) {
    SCOPED_TRACE(command);
    EXPECT_EQ(detect_package_install(command), ecosystem);
  }
}

TEST_F(ShellDiagnostics, SignatureAndTail) {
  // The first matching line wins, with its indentation, trailing space and carriage return
  // removed; the later error line is not reached.
  EXPECT_EQ(extract_stderr_signature("ok\r\n  bash: x: command not found \r\nlater error: y"),
            "bash: x: command not found");
  EXPECT_EQ(extract_stderr_signature("npm ERR! code E404"), "npm ERR! code E404");
  EXPECT_EQ(extract_stderr_signature("all good\n"), std::nullopt);
  // 7 + 293 makes 300 characters, so the signature keeps the first 240 and marks the cut with an
  // ellipsis.
  std::string long_line = "Error: " + std::string(293, 'x');
  EXPECT_EQ(extract_stderr_signature(long_line), long_line.substr(0, 240) + "\u2026");

  // Characters, not bytes: 1000 two-byte characters keep their last 800.
  std::string wide;
  // The first 200 characters differ from the other 800, so finding none of them in the tail proves
  // that the cut took the front. 800 characters of two bytes give the 1600 bytes expected below.
  for (int i = 0; i < 1000; ++i) wide += i < 200 ? "\xC3\xA0" : "\xC3\xA9";
  std::string tail = output_tail(wide);
  EXPECT_EQ(tail.size(), 1600u);
  EXPECT_EQ(tail.find("\xC3\xA0"), std::string::npos);
  EXPECT_EQ(output_tail("short"), "short");
}

TEST_F(ShellDiagnostics, Categories) {
  struct Case {
    std::optional<std::string> ecosystem;
    int code;
    bool is_error;
    const char* output;
    std::optional<std::string> category;
  };
  // For an install, a non-zero code or a known error text is enough, but the text counts only when
  // is_error is set: the pip row has a matching text and still gets no category. Without an
  // ecosystem, codes 124, 126 and 127 have their own categories, and code 1 is a command_failure
  // even with is_error false.
  const Case cases[] = {
      {"npm", 1, true, "", "runtime_install_failure"},
      {"npm", 0, true, "npm ERR! x", "runtime_install_failure"},
      {"npm", 0, true, "npm err! x", std::nullopt},  // the needles are case-sensitive
      {"pip", 0, false, "ERROR: Could not install", std::nullopt},
      {"pnpm", 0, false, "", std::nullopt},
      {std::nullopt, 124, true, "", "command_timeout"},
      {std::nullopt, 126, true, "", "permission_denied"},
      {std::nullopt, 127, true, "", "command_not_found"},
      {std::nullopt, 1, false, "", "command_failure"},
      {std::nullopt, 0, false, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.code) + " " + c.ecosystem.value_or("-"));
    EXPECT_EQ(shell_failure_category(c.ecosystem, c.code, c.is_error, c.output), c.category);
  }
}

TEST_F(ShellDiagnostics, InstallRecordsAndFailureRecords) {
  // The two flags reappear in the payload below as managed_runtime_enabled (true) and
  // runtime_resolver_present (false).
  ShellCallIds ids{"conv-9", "run-9", "call-9", true, false};
  record_shell_failure_diagnostics(ids, "powershell", "npm install left-pad", 1, "npm ERR! 404 left-pad",
                                   true);
  record_shell_failure_diagnostics(ids, "powershell", "pnpm install", 0, "done", false);
  record_shell_failure_diagnostics(ids, "powershell", "echo fine", 0, "fine", false);
  auto lines = metric_lines(metrics());
  // The failed npm install writes two records, the install result and then the failure; the
  // successful pnpm install writes one; the plain echo writes none.
  ASSERT_EQ(lines.size(), 3u) << metrics();

  EXPECT_EQ(lines[0]["event"], "runtime.package_install.completed");
  EXPECT_EQ(lines[0]["ok"], false);
  EXPECT_EQ(lines[0]["level"], "error");
  EXPECT_EQ(lines[0]["error"], "npm ERR! 404 left-pad");
  EXPECT_EQ(lines[0]["conversationId"], "conv-9");
  EXPECT_EQ(lines[0]["toolCallId"], "call-9");
  // The payload is compared whole, so an added, renamed or missing key fails here too.
  EXPECT_EQ(lines[0]["payload"], (json{{"tool", "powershell"},
                                       {"ecosystem", "npm"},
                                       {"exit_code", 1},
                                       {"install_succeeded", false},
                                       {"managed_runtime_enabled", true},
                                       {"runtime_resolver_present", false},
                                       {"command", "npm install left-pad"},
                                       {"stderr_signature", "npm ERR! 404 left-pad"},
                                       {"output_tail", "npm ERR! 404 left-pad"}}));

  EXPECT_EQ(lines[1]["event"], "tool.powershell.failure");
  EXPECT_EQ(lines[1]["payload"]["category"], "runtime_install_failure");
  EXPECT_EQ(lines[1]["ok"], false);

  EXPECT_EQ(lines[2]["event"], "runtime.package_install.completed");
  EXPECT_EQ(lines[2]["ok"], true);
  EXPECT_EQ(lines[2]["level"], "info");
  EXPECT_EQ(lines[2]["payload"]["stderr_signature"], nullptr);
  // contains() looks without changing the record, whereas operator[] on a non-const json would
  // insert the missing key as null.
  EXPECT_FALSE(lines[2].contains("error"));
}

TEST_F(ShellDiagnostics, SuccessRecordsNothingAndFailureWithoutSignatureNamesTheCode) {
  record_shell_failure_diagnostics({}, "powershell", "echo fine", 0, "fine", false);
  EXPECT_EQ(metrics(), "");
  // "quiet" holds no recognisable error line, so the error field falls back to the exit code.
  record_shell_failure_diagnostics({}, "powershell", "exit 3", 3, "quiet", true);
  auto lines = metric_lines(metrics());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["error"], "exit_code=3");
  EXPECT_EQ(lines[0]["payload"]["category"], "command_failure");
}

// A real npm installation that fails, then a failing command that carries a bearer token: both are
// recorded, and the token is nowhere in the file.
TEST_F(ShellDiagnostics, RealInstallFailureAndSecretsMasked) {
  auto npm = run(request("npm install ./no-such-dir"));
  ASSERT_FALSE(npm);
  EXPECT_NE(npm.error().message().find("npm error"), std::string::npos) << npm.error().message();

  // The token goes to stderr and the command exits with 7, so the output of a failing command is
  // what reaches the recorder.
  auto secret = run(request("echo 'Authorization: Bearer abc123secret' >&2; exit 7"));
  ASSERT_FALSE(secret);

  const std::string text = metrics();
  // The raw file text is searched before it is parsed, which covers every field of every record at
  // once.
  EXPECT_EQ(text.find("abc123secret"), std::string::npos) << text;
  auto lines = metric_lines(text);
  // Two records come from the npm call and one from the echo, which is no install.
  ASSERT_EQ(lines.size(), 3u) << text;
  EXPECT_EQ(lines[0]["event"], "runtime.package_install.completed");
  EXPECT_EQ(lines[0]["ok"], false);
  EXPECT_EQ(lines[0]["payload"]["ecosystem"], "npm");
  EXPECT_EQ(lines[1]["event"], "tool.powershell.failure");
  EXPECT_EQ(lines[1]["payload"]["category"], "runtime_install_failure");
  EXPECT_EQ(lines[2]["event"], "tool.powershell.failure");
  EXPECT_EQ(lines[2]["payload"]["category"], "command_failure");
  EXPECT_EQ(lines[2]["payload"]["exit_code"], 7);
}

TEST_F(ShellDiagnostics, TimedOutAndCancelledCommandsWriteNothing) {
  // A timeout of zero seconds runs out long before the sleep can end.
  auto timed_out = run(request("sleep 5", 0));
  ASSERT_FALSE(timed_out);
  auto r = request("sleep 5");
  // The handle is cancelled before the request is moved into run(), so the command meets a
  // cancellation that is already set.
  cancellation::cancel_handle_with_reason(r.cancellation, cancellation::CancellationReason::UserInterrupt);
  auto cancelled = run(std::move(r));
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message(), "Command interrupted");
  EXPECT_EQ(metrics(), "");
}

}  // namespace
}  // namespace tarvo::runtime::tools::builtin
