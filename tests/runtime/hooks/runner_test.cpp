/*
 * Runs real shell commands through the hook runner and compares the outcome and the logged
 * warnings, the latter as whole strings. A hook answers by its exit code, by stderr and by JSON on
 * stdout, and an answer that cannot be used costs a warning while the later hooks still run. Files
 * under the test's own root show which commands ran and what they were given. The later tests turn
 * to processes: time limits, children left behind, bounded output and confined writes.
 */
#include "runtime/hooks/runner.h"

#include "platform/hook_shell.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/async/runtime.h"
#include "support/log_capture.h"
#include "support/runtime_events.h"
#include "support/test_home.h"
#include "support/wait.h"

namespace tarvo::runtime {
namespace {

using nlohmann::json;

// The defaults give a pre-tool hook with no matcher and a limit of 10 seconds. The struct takes
// timeout, command, matcher and event in that order, which is not the order of these parameters.
hooks::HookDefinition hook(std::string command, hooks::HookEvent event = hooks::HookEvent::PreTool,
                    std::optional<std::string> matcher = std::nullopt,
                    std::optional<std::uint64_t> timeout = 10) {
  return hooks::HookDefinition{timeout, std::move(command), std::move(matcher), event};
}

// A command that prints `text` exactly (single quotes in `text` are not supported) and exits with `code`.
std::string prints(const std::string& text, int code = 0) {
  // Passing the text as an argument to '%s' keeps its percent signs and backslashes as they are,
  // and no line break is added.
  return "printf '%s' '" + text + "'; exit " + std::to_string(code);
}

// Gives each test a started runtime, a helper that runs hooks to their end and access to the
// captured warnings. The tests for children in sessions of their own reuse it through a derived
// class.
class HookRunner : public tarvo::testing::FreshHomeTest {
 protected:
  void SetUp() override {
    FreshHomeTest::SetUp();
    rt_.start();
  }

  // Waits for the hooks on the runtime and unwraps two layers: whether the wait gave a result, and
  // whether that result is an outcome or an error. An error is reported as a test failure, so a
  // test that expects one has to call the runner itself. The default tool name is the 'bash' seen
  // in the expected warnings.
  hooks::HookRunOutcome run(std::vector<hooks::HookDefinition> hooks, json input = json::object(),
                     std::optional<std::filesystem::path> root = std::nullopt, std::string tool = "bash") {
    auto r =
        testing::run_on(rt_, hooks::run_hook_commands(std::move(hooks), std::move(tool), std::move(root), input));
    if (!r) return {};
    EXPECT_TRUE(r->has_value()) << r->error().full_text();
    return r->has_value() ? **r : hooks::HookRunOutcome{};
  }

  // Returns the messages in captured order. Comparing the full list also shows that nothing
  // further was warned about.
  std::vector<std::string> warnings() const {
    std::vector<std::string> out;
    for (const auto& r : log_.records())
      if (r.level == logging::Level::warn) out.push_back(r.message);
    return out;
  }

  // Members are destroyed in reverse order, so the log capture ends before the runtime goes away.
  // Swapping the two declarations would reverse that.
  async::Runtime rt_{async::Runtime::Options{1, 2}};
  tarvo::testing::ProcessLog log_{"app_lib::runtime::hooks::runner"};
};

// The outcome of a hook that denies and does nothing else. The reason is optional, so denied("")
// is still a denial and differs from a default outcome, which has no reason at all.
hooks::HookRunOutcome denied(std::string reason) {
  hooks::HookRunOutcome o;
  o.deny_reason = std::move(reason);
  return o;
}

// Exit code 2 denies, and the reason is the trimmed stderr, else the trimmed stdout, else a fixed
// text. Exit code 0 has stdout read as JSON. Any other ending gives a warning and no effect, even
// if the output was a well-formed deny.
TEST_F(HookRunner, ExitCodesAndOutputs) {
  struct Case {
    const char* name;
    std::string command;
    hooks::HookRunOutcome outcome;
    std::vector<std::string> warnings;
  };
  const std::string bash = "bash";
  // A process killed by a signal has no exit code, which the warning shows as None. Blank stdout
  // is no answer rather than bad JSON, so it does not warn. A message that is present but empty is
  // kept as the reason, while a missing one is replaced by the fixed text. The duplicate key is
  // reported at column 29, where the second "behavior" ends.
  const Case cases[] = {
      {"exit 0, nothing printed", "exit 0", {}, {}},
      {"exit 2, nothing printed", "exit 2", denied("Hook denied execution (exit code 2)"), {}},
      {"exit 2: stderr wins over stdout", "echo no >&2; echo yes; exit 2", denied("no"), {}},
      {"exit 2: stdout when stderr is blank", "echo '  ' >&2; echo ' yes '; exit 2", denied("yes"), {}},
      {"exit 1, nothing printed",
       "exit 1",
       {},
       {"[HookRunner] hook exited with non-blocking status Some(1) for 'bash': <no output>"}},
      {"exit 3 with stderr",
       "echo broken >&2; exit 3",
       {},
       {"[HookRunner] hook exited with non-blocking status Some(3) for 'bash': broken"}},
      {"killed by a signal",
       "kill -9 $$",
       {},
       {"[HookRunner] hook exited with non-blocking status None for 'bash': <no output>"}},
      {"only blanks and line breaks", "printf '  \\n\\n\\t'", {}, {}},
      {"garbage",
       "echo ok",
       {},
       {"[HookRunner] invalid hook JSON for 'bash': expected value at line 1 column 1 — ignoring hook "
        "output"}},
      {"behavior Deny is not deny", prints(R"({"behavior":"Deny"})"), {}, {}},
      {"behavior deny", prints(R"({"behavior":"deny"})"), denied("Hook denied execution"), {}},
      {"deny with an empty message", prints(R"({"behavior":"deny","message":""})"), denied(""), {}},
      {"deny with a message and null stopReason",
       prints(R"({"behavior":"deny","message":"nope","stopReason":null})"),
       denied("nope"),
       {}},
      {"array of five", prints(R"(["deny","from array",null,false,null])"), denied("from array"), {}},
      {"array of four is invalid",
       prints(R"(["deny","x",null,false])"),
       {},
       {"[HookRunner] invalid hook JSON for 'bash': invalid length 4, expected an array of 5 or 6 elements — "
        "ignoring hook output"}},
      {"duplicate key is invalid",
       prints(R"({"behavior":"deny","behavior":"allow"})"),
       {},
       {"[HookRunner] invalid hook JSON for 'bash': duplicate field `behavior` at line 1 column 29 — "
        "ignoring "
        "hook output"}},
      {"unknown keys are ignored", prints(R"({"other":1,"message":"m"})"), {}, {}},
      {"prints but exits 1",
       prints(R"({"behavior":"deny"})", 1),
       {},
       {R"([HookRunner] hook exited with non-blocking status Some(1) for 'bash': {"behavior":"deny"})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One capture serves the whole loop, so without this the warnings of earlier cases would be
    // counted again.
    log_.clear();
    EXPECT_EQ(run({hook(c.command)}, json{{"command", "ls"}}), c.outcome);
    EXPECT_EQ(warnings(), c.warnings);
  }
}

// A run ends early on a deny, on blocking errors, on preventContinuation and on exit code 2. The
// blocks share one marker file that the second hook would create, so a single check after them
// covers all four.
TEST_F(HookRunner, EndingOutputsStopLaterHooks) {
  const std::string marker = (root() / "second-ran").string();
  const std::string second = "touch '" + marker + "'";
  json input{{"command", "a"}};
  {
    auto o = run(
        {hook(prints(
             R"({"behavior":"deny","blockingErrors":["b1"],"stopReason":"s","preventContinuation":true})")),
         hook(second)},
        input);
    // The output has no message, so the fixed text is used; stopReason goes into its own field and
    // does not serve as the deny reason.
    EXPECT_EQ(o.deny_reason, "Hook denied execution");
    EXPECT_EQ(o.blocking_errors, std::vector<std::string>{"b1"});
    EXPECT_EQ(o.stop_reason, "s");
    EXPECT_TRUE(o.prevent_continuation);
    EXPECT_EQ(o.updated_input, std::nullopt);
  }
  {
    // This output ends the run without denying, and the running input is handed back although no
    // hook changed it. The deny in the block above came without a replacement and left
    // updated_input unset.
    auto o = run({hook(prints(R"({"blockingErrors":["blocked"]})")), hook(second)}, input);
    EXPECT_EQ(o.deny_reason, std::nullopt);
    EXPECT_EQ(o.blocking_errors, std::vector<std::string>{"blocked"});
    EXPECT_FALSE(o.prevent_continuation);
    EXPECT_EQ(o.updated_input, input) << "an ending output hands back the running input, even unchanged";
  }
  {
    auto o =
        run({hook(prints(R"({"preventContinuation":true,"stopReason":"enough"})")), hook(second)}, input);
    EXPECT_TRUE(o.prevent_continuation);
    EXPECT_EQ(o.stop_reason, "enough");
  }
  {
    auto o = run({hook("exit 2"), hook(second)}, input);
    EXPECT_TRUE(o.deny_reason);
  }
  // Has to stand before the next run, whose second hook does create the marker.
  EXPECT_FALSE(std::filesystem::exists(marker));
  // A plain "message" or "stopReason" of an output that ends nothing has no effect, and the next hook runs.
  auto o = run({hook(prints(R"({"message":"m","stopReason":"s"})")), hook(second)}, input);
  EXPECT_EQ(o, hooks::HookRunOutcome{});
  EXPECT_TRUE(std::filesystem::exists(marker));
}

// A replacement takes the place of the whole input and is not merged into it. Its keys are checked
// against the input the caller gave, not against what earlier hooks made of it.
TEST_F(HookRunner, UpdatedInputIsValidatedAgainstTheCallersInput) {
  const json input{{"command", "a"}, {"timeout", 5}};
  struct Case {
    const char* name;
    std::vector<hooks::HookDefinition> hooks;
    json caller_input;
    std::optional<json> updated;
    std::vector<std::string> warnings;
  };
  // In the case with two replacements the first hook reduces the input to {"command":"b"}, yet the
  // second may still name timeout, because the caller's input had it; the result is {"timeout":7}.
  // If the hooks end where the caller began, no update is reported. In nlohmann::json 5 == 5.0
  // holds, so a plain comparison would miss the case in which only the number's type changes.
  const Case cases[] = {
      {"replacement of a known key",
       {hook(prints(R"({"updatedInput":{"command":"b"}})"))},
       input,
       json{{"command", "b"}},
       {}},
      {"unknown key refused",
       {hook(prints(R"({"updatedInput":{"extra":1}})"))},
       input,
       std::nullopt,
       {"[HookRunner] invalid updatedInput for 'bash': updatedInput contains unknown field 'extra' not "
        "present in "
        "original tool input — ignoring replacement"}},
      {"first unknown key in ascending order",
       {hook(prints(R"({"updatedInput":{"zz":1,"command":"c","b":2}})"))},
       input,
       std::nullopt,
       {"[HookRunner] invalid updatedInput for 'bash': updatedInput contains unknown field 'b' not present "
        "in "
        "original tool input — ignoring replacement"}},
      {"empty object empties the input", {hook(prints(R"({"updatedInput":{}})"))}, input, json::object(), {}},
      {"not an object",
       {hook(prints(R"({"updatedInput":[1]})"))},
       input,
       std::nullopt,
       {"[HookRunner] invalid updatedInput for 'bash': updatedInput must be a JSON object — ignoring "
        "replacement"}},
      {"caller input not an object",
       {hook(prints(R"({"updatedInput":{}})"))},
       json("text"),
       std::nullopt,
       {"[HookRunner] invalid updatedInput for 'bash': original tool input must be a JSON object — ignoring "
        "replacement"}},
      {"null counts as absent", {hook(prints(R"({"updatedInput":null})"))}, input, std::nullopt, {}},
      {"second hook names a key the first removed",
       {hook(prints(R"({"updatedInput":{"command":"b"}})")),
        hook(prints(R"({"updatedInput":{"timeout":7}})"))},
       input,
       json{{"timeout", 7}},
       {}},
      {"replacements ending equal to the caller's input",
       {hook(prints(R"({"updatedInput":{"command":"b"}})")),
        hook(prints(R"({"updatedInput":{"command":"a","timeout":5}})"))},
       input,
       std::nullopt,
       {}},
      {"1.0 differs from 1",
       {hook(prints(R"({"updatedInput":{"command":"a","timeout":5.0}})"))},
       input,
       json{{"command", "a"}, {"timeout", 5.0}},
       {}},
      {"post-tool replacement dropped, other keys count",
       {hook(prints(R"({"updatedInput":{"command":"b"},"behavior":"deny"})"), hooks::HookEvent::PostTool)},
       input,
       std::nullopt,
       {"[HookRunner] ignoring updatedInput for non-pre-tool hook 'bash'"}},
      {"stop replacement dropped",
       {hook(prints(R"({"updatedInput":{"command":"b"}})"), hooks::HookEvent::Stop)},
       input,
       std::nullopt,
       {"[HookRunner] ignoring updatedInput for non-pre-tool hook 'bash'"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    auto o = run(c.hooks, c.caller_input);
    EXPECT_EQ(o.updated_input, c.updated);
    EXPECT_EQ(warnings(), c.warnings);
  }
  // The post-tool case still denies: only the replacement was dropped.
  EXPECT_EQ(
      run({hook(prints(R"({"updatedInput":{"command":"b"},"behavior":"deny"})"), hooks::HookEvent::PostTool)}, input)
          .deny_reason,
      "Hook denied execution");
  // A deny keeps its own validated replacement.
  EXPECT_EQ(run({hook(prints(R"({"updatedInput":{"command":"b"},"behavior":"deny"})"))}, input).updated_input,
            (json{{"command", "b"}}));
}

// Each hook saves its standard input with cat. The first then prints a replacement, so the second
// file shows what was passed on: {"alpha":true} alone, without the other keys.
TEST_F(HookRunner, InputIsCompactSortedUtf8OnStandardInputAndTheRunningInputIsPassedOn) {
  const auto first = root() / "first.json";
  const auto second = root() / "second.json";
  json input{{"zeta", "中文"}, {"alpha", json::array({1, -2, 2.5})}, {"quote", "a\"b\\c\n"}};
  run({hook("cat > '" + first.string() + "'; printf '%s' '{\"updatedInput\":{\"alpha\":true}}'"),
       hook("cat > '" + second.string() + "'")},
      input);
  EXPECT_EQ(tarvo::testing::read_text_file(first),
            R"({"alpha":[1,-2,2.5],"quote":"a\"b\\c\n","zeta":"中文"})");
  EXPECT_EQ(tarvo::testing::read_text_file(second), R"({"alpha":true})");
}

TEST_F(HookRunner, MatcherWorkingFolderAndEmptyList) {
  const auto marker = root() / "ran";
  EXPECT_EQ(run({}, json{{"a", 1}}), hooks::HookRunOutcome{});
  // The tool is bash and the matcher Bash, so the hook is passed over. The next run uses the same
  // matcher with the tool name Bash and its hook does run.
  run({hook("touch '" + marker.string() + "'", hooks::HookEvent::PreTool, std::string("Bash"))}, json::object(), {},
      "bash");
  EXPECT_FALSE(std::filesystem::exists(marker)) << "the matcher is compared byte for byte";
  EXPECT_EQ(
      run({hook("exit 2", hooks::HookEvent::PreTool, std::string("Bash"))}, json::object(), {}, "Bash").deny_reason,
      "Hook denied execution (exit code 2)");

  // An existing folder is the working folder; a file falls back to ours with a warning.
  std::filesystem::create_directories(root() / "ws");
  // The hook prints its folder to stderr and exits with 2, which brings the path back as the deny
  // reason with its line break trimmed off.
  EXPECT_EQ(run({hook("pwd >&2; exit 2")}, json::object(), root() / "ws").deny_reason,
            (root() / "ws").string());
  const auto file = root() / "not-a-folder";
  tarvo::testing::write_text_file(file, "x");
  log_.clear();
  EXPECT_EQ(run({hook("pwd >&2; exit 2")}, json::object(), file).deny_reason,
            std::filesystem::current_path().string());
  EXPECT_EQ(warnings(), std::vector<std::string>{"[HookRunner] workspace root '" + file.string() +
                                                 "' is not a valid directory; falling back to current cwd"});
}

TEST_F(HookRunner, InputThatCannotBeWrittenIsTheOnlyError) {
  json input{{"bad", std::string("\xFF\xFE")}};
  // Calls the runner directly because run() would count the error as a failure. The two bytes
  // cannot occur in UTF-8, so the input cannot be written as JSON text. The hook's exit code 2
  // would have given a denial; an error comes back instead.
  auto r = testing::run_on(rt_, hooks::run_hook_commands({hook("exit 2")}, "bash", std::nullopt, input));
  ASSERT_TRUE(r);
  ASSERT_FALSE(r->has_value());
  EXPECT_EQ(r->error().message(), "hook input holds text that is not valid UTF-8");
}

// Makes this program the reaper of orphaned descendants for a while, so killed grandchildren become our
// zombies (reaped while we look at the group) instead of waiting for whatever init this machine runs.
class SubreaperScope {
 public:
  SubreaperScope() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
  // Sets the process back even when a failed ASSERT leaves the test early.
  ~SubreaperScope() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
};

// Reaps the dead members first, because a zombie still belongs to its group and would make it look
// alive. Signal 0 delivers nothing and only tests whether the target exists. Only ESRCH counts as
// gone, so a group that may not be signalled is still reported as alive.
bool group_alive(pid_t pgid) {
  while (::waitpid(-pgid, nullptr, WNOHANG) > 0) {
  }
  return ::kill(-pgid, 0) == 0 || errno != ESRCH;
}

// A hook that outlives its limit is given up with the warning, and its whole process group is killed.
TEST_F(HookRunner, TimedOutHookIsKilledWithItsProcessGroup) {
  // In place before the hook runs, so that the sleep orphaned by the death of its shell is handed
  // to this process, where group_alive can reap it.
  SubreaperScope reaper;
  const auto pid_file = root() / "pid";
  const auto done_file = root() / "done";
  // $$ is the pid of the hook's shell. It is used below as the group's id, which holds because the
  // shell leads a group of its own. The touch comes after 5 seconds and the limit is 1, so the
  // file would appear only if the shell outlived the limit.
  auto script = "echo $$ > '" + pid_file.string() + "'; sleep 5; touch '" + done_file.string() + "'";
  // A time-out is not a denial: the first hook has no effect on the outcome and the reason comes
  // from the second.
  EXPECT_EQ(run({hook(script, hooks::HookEvent::PreTool, std::nullopt, 1), hook("exit 2")}).deny_reason,
            "Hook denied execution (exit code 2)")
      << "the next hook still runs";
  EXPECT_EQ(warnings(),
            std::vector<std::string>{"[HookRunner] hook timed out after 1s for 'bash' — ignoring hook "
                                     "output"});
  const pid_t pgid = std::stoi(tarvo::testing::read_text_file(pid_file));
  // Members killed by SIGKILL may linger as zombies for a moment until they are reaped.
  EXPECT_TRUE(tarvo::test::wait_until([&] { return !group_alive(pgid); }));
  EXPECT_FALSE(group_alive(pgid)) << "process group " << pgid << " of the hook is still there";
  EXPECT_FALSE(std::filesystem::exists(done_file));
}

// The processes a hook leaves behind end with it: the ones holding its output open (whose hook still
// denies), the ones that started a session of their own, at its exit as at its limit.
TEST_F(HookRunner, WhatAHookLeavesBehindEndsWithIt) {
  SubreaperScope reaper;
  struct Case {
    std::string name;
    std::string script;  // writes the pid of what it leaves to PIDFILE
    std::uint64_t limit;
    hooks::HookRunOutcome expected;
  };
  // The first child inherits the hook's stdout and could keep it open for 600 seconds after the
  // shell exits, yet the run must return with the denial. setsid puts the others into a new
  // session and so into a new process group, where a kill aimed at the hook's group does not reach
  // them. The last case ends by its limit of 1 second and so gives a default outcome.
  const std::vector<Case> cases = {
      {"a child holding stdout", "sleep 600 & echo $! > PIDFILE; echo no >&2; exit 2", 600, denied("no")},
      {"a child of a new session", "setsid sleep 600 & echo $! > PIDFILE; echo stop >&2; exit 2", 600,
       denied("stop")},
      {"a new session at the limit",
       "setsid sleep 600 </dev/null >/dev/null 2>&1 & echo $! > PIDFILE; sleep 600", 1,
       hooks::HookRunOutcome{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The distance from the first element is the case's index, which gives each case its own pid
    // file. PIDFILE, 7 characters long, occurs once in each script and is replaced by that path in
    // quotes.
    const auto pid_file = root() / (std::to_string(&c - cases.data()) + ".pid");
    std::string script = c.script;
    script.replace(script.find("PIDFILE"), 7, "'" + pid_file.string() + "'");
    EXPECT_EQ(run({hook(script, hooks::HookEvent::PreTool, std::nullopt, c.limit)}), c.expected);
    const pid_t left = std::stoi(tarvo::testing::read_text_file(pid_file));
    // Waits for any child, since the leftover may be in a group of its own. Without the reaping, a
    // killed orphan would stay a zombie of this process and kill with signal 0 would go on
    // succeeding.
    auto alive = [left] {
      while (::waitpid(-1, nullptr, WNOHANG) > 0) {
      }
      return ::kill(left, 0) == 0;
    };
    EXPECT_TRUE(tarvo::test::wait_until([&] { return !alive(); }))
        << "process " << left << " outlived its hook";
  }
}

// A hook's streams are kept only up to a bound, and a denial's reason is the start of what it wrote.
TEST_F(HookRunner, OutputIsBounded) {
  // The hook writes ten million bytes to stderr, of which the reason may hold at most 4099. The
  // check of the first ten characters shows that the beginning of the stream is what is kept.
  const auto outcome = run({hook("head -c 10000000 /dev/zero | tr '\\0' x >&2; exit 2")});
  ASSERT_TRUE(outcome.deny_reason);
  EXPECT_LE(outcome.deny_reason->size(), 4096u + 3u);
  EXPECT_EQ(outcome.deny_reason->substr(0, 10), "xxxxxxxxxx");
  // An answer that floods stdout is no JSON the runner reads: no effect, and the next hook runs.
  EXPECT_EQ(run({hook("head -c 50000000 /dev/zero | tr '\\0' x; exit 0"), hook("exit 2")}).deny_reason,
            "Hook denied execution (exit code 2)");
}

// Zero is a real limit and does not mean unlimited. The hook would deny after 2 seconds, but it is
// given up before its exit code can count.
TEST_F(HookRunner, ZeroTimeoutGivesUpAtOnce) {
  const auto marker = root() / "finished";
  EXPECT_EQ(
      run({hook("sleep 2; touch '" + marker.string() + "'; exit 2", hooks::HookEvent::PreTool, std::nullopt, 0)}),
      hooks::HookRunOutcome{});
  EXPECT_EQ(warnings(),
            std::vector<std::string>{"[HookRunner] hook timed out after 0s for 'bash' — ignoring hook "
                                     "output"});
}

TEST_F(HookRunner, GbkOutputOfAHookIsDecoded) {
  // \326 opens a two-byte sequence in UTF-8, but \320 is not a continuation byte, so the output is
  // not valid UTF-8 and yields the expected reason only when read as GBK.
  EXPECT_EQ(run({hook("printf '\\326\\320\\316\\304' >&2; exit 2")}).deny_reason, "中文");
}

TEST_F(HookRunner, ParsesBothOutputForms) {
  // Goes to the parser without a shell. The array form is positional: the third element is the
  // replacement, the fourth preventContinuation and the sixth the blocking errors. The sixth may
  // be left out, as the array of five in the exit code test shows.
  auto six = hooks::parse_hook_output(R"(["allow",null,{"a":1},true,"r",["e1","e2"]])");
  ASSERT_TRUE(six) << six.error().full_text();
  EXPECT_EQ(six->updated_input, (json{{"a", 1}}));
  EXPECT_TRUE(six->prevent_continuation);
  EXPECT_EQ(six->blocking_errors, (std::vector<std::string>{"e1", "e2"}));
  // Covers a bare string, an array that is too long, values of the wrong type and text after the
  // object. A null behavior is refused, although null is accepted for message, updatedInput and
  // stopReason.
  for (const char* bad :
       {R"("deny")", "[1,2,3,4,5,6,7]", R"({"behavior":null})", R"({"preventContinuation":1})",
        R"({"blockingErrors":[1]})", R"({"message":3})", R"({"a":1} x)"})
    EXPECT_FALSE(hooks::parse_hook_output(bad)) << bad;
}

// Only builds the argument list and starts no shell. The fixed length makes an edit of the prefix
// show up here, and the last check requires the command to follow the prefix directly within the
// same argument.
TEST_F(HookRunner, WindowsShellFormKeepsItsPrefix) {
  EXPECT_EQ(platform::kWindowsHookCommandPrefix.size(), 220u);
  auto args = platform::windows_hook_arguments("echo hi");
  ASSERT_EQ(args.size(), 3u);
  EXPECT_EQ(args[0], "-NoProfile");
  EXPECT_EQ(args[1], "-Command");
  EXPECT_EQ(args[2], std::string(platform::kWindowsHookCommandPrefix) + "echo hi");
}

}  // namespace
}  // namespace tarvo::runtime

namespace tarvo::runtime {
namespace {

// What a hook starts ends with the hook, with no reaper of the test's own to catch orphans: a process that
// left the hook's session through a subshell that exited and started with an emptied environment (so no
// mark of the hook is left on it) is gone after the hook's time-out, as after its exit.
// Running, as opposed to gone or a zombie that waits for a reaper (which writes nothing any more).
bool running(pid_t pid) {
  std::error_code ec;
  const auto stat_file = std::filesystem::path("/proc") / std::to_string(pid) / "stat";
  if (!std::filesystem::exists(stat_file, ec)) return false;
  const std::string stat = tarvo::testing::read_text_file(stat_file);
  // The state letter stands two characters after the parenthesis that closes the process name. The
  // name may itself hold parentheses, hence the search from the end: in "42 (sh) S 1" the last one
  // is at index 6 and the state S at index 8.
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

// Same fixture under its own suite name. No SubreaperScope is used here, so the test cannot reap
// the orphans itself, and this is why running() has to count a zombie as gone.
class RunChildrenEnded : public HookRunner {};

TEST_F(RunChildrenEnded, AHookChildInItsOwnSessionIsGoneAfterTheHookEnds) {
  struct Case {
    std::string name;
    std::uint64_t limit;
    std::string tail;  // what the hook does once its child runs
  };
  // The two ways for a hook to end: the first outlasts its limit of 1 second, the second exits by
  // itself long before 600.
  const Case cases[] = {
      {"at the hook's time-out", 1, "sleep 600"},
      {"at the hook's exit", 600, "exit 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto pid_file = root() / (std::to_string(&c - cases) + ".orphan.pid");
    const auto beat_file = root() / (std::to_string(&c - cases) + ".beat");
    // The subshell exits at once and leaves the inner shell orphaned, in a new session and with no
    // environment. The single quotes make $$ the inner shell's own pid. That shell then appends to
    // the beat file every 0.05 seconds for as long as it lives. The outer loop waits for a
    // non-empty pid file, so the child is already running when the hook reaches its tail.
    const std::string script = "(setsid env -i /bin/sh -c 'echo $$ > \"" + pid_file.string() +
                               "\"; while :; do echo x >> \"" + beat_file.string() +
                               "\"; sleep 0.05; done' </dev/null >/dev/null 2>&1 &); "
                               "while [ ! -s '" + pid_file.string() + "' ]; do sleep 0.02; done; " + c.tail;
    (void)run({hook(script, hooks::HookEvent::PreTool, std::nullopt, c.limit)});
    ASSERT_TRUE(std::filesystem::exists(pid_file));
    const pid_t left = std::stoi(tarvo::testing::read_text_file(pid_file));
    EXPECT_TRUE(tarvo::test::wait_until([&] { return !running(left); }, std::chrono::seconds(5)))
        << "process " << left << " outlived its hook";
    // Nothing of it goes on writing.
    const auto size = std::filesystem::file_size(beat_file);
    // A living child would write about six times in 300 ms, so an unchanged size means that nobody
    // writes any more.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(std::filesystem::file_size(beat_file), size);
    // The child loops for ever, so one that survived a failed check must not outlive the test as
    // well.
    if (running(left)) ::kill(left, SIGKILL);
  }
}

// A confined hook, and a child that left its session with an emptied environment, write only in the
// confinement's folders; an unconfined one writes where it likes.
TEST_F(RunChildrenEnded, AConfinedHookWritesOnlyInItsFolders) {
  // On a kernel without this support the test fails rather than being skipped.
  ASSERT_TRUE(platform::write_confinement_available()) << "this kernel cannot confine writes";
  const auto allowed = root() / "allowed";
  const auto outside = root() / "outside";
  std::filesystem::create_directories(allowed);
  std::filesystem::create_directories(outside);
  // The unconfined run is the control: it shows that the writes outside do succeed when nothing
  // forbids them, so their absence in the confined run is the confinement's doing.
  const struct {
    const char* name;
    std::optional<platform::WriteConfinement> confinement;
  } cases[] = {{"confined", platform::WriteConfinement{{allowed}}}, {"unconfined", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = (outside / c.name).string();
    // The commands are joined by semicolons, so a refused write does not stop the script from
    // printing its answer. setsid -w waits for the child, whose write has therefore been tried
    // before the hook ends and the files are checked.
    const std::string script = "echo in > '" + (allowed / c.name).string() + "'; echo out > '" + out +
                               "'; setsid -w env -i /bin/sh -c \"echo child > '" + out +
                               ".child'\" </dev/null; " + prints(R"({"behavior":"allow"})");
    // Calls the runner directly because run() has no parameter for a confinement. The allowed
    // folder is the working folder in both runs.
    auto r = testing::run_on(
        rt_, hooks::run_hook_commands({hook(script)}, "bash", allowed, json::object(), c.confinement));
    ASSERT_TRUE(r && r->has_value());
    EXPECT_EQ(**r, hooks::HookRunOutcome{}) << "the hook still answers";
    EXPECT_TRUE(std::filesystem::exists(allowed / c.name));
    EXPECT_EQ(std::filesystem::exists(out), !c.confinement);
    EXPECT_EQ(std::filesystem::exists(out + ".child"), !c.confinement);
  }
}

}  // namespace
}  // namespace tarvo::runtime
