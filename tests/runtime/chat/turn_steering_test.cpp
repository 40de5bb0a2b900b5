/*
 * Checks what may follow a model step in a chat turn: another request after a cut answer, a stop
 * hook's verdict, or a guard that throws the step away. Some cases call the decision functions
 * directly; others script model steps in host_->steps, call run(), and read back the final text,
 * requests, stored messages and events. Scripted steps are used in order, one per request, so the
 * number of requests shows where the turn stopped. Hook cases start real shell processes and learn
 * what they did from files left in the fixture's directory.
 */
#include "runtime/chat/turn_steering.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "common/async/runtime.h"
#include "platform/process.h"
#include "runtime/chat/turn_fixture.h"
#include "runtime/query_engine/query_engine.h"
#include "runtime/tools/tool_context.h"
#include "support/runtime_events.h"
#include "support/test_home.h"

namespace tarvo::runtime::chat {
namespace {

using nlohmann::json;
using K = ContinuationDecision::Kind;
using testing::answer_step;
using testing::call;
using testing::tool_step;
using testing::usage;

// The stop reason max_tokens is what makes the turn see this as a cut answer; the text is kept and
// joined with what later steps add.
LlmStepResult cut_step(std::string text) {
  return LlmStepOutcome{step::ContentComplete{usage(10, 5), std::string("max_tokens"), std::move(text), {}}};
}
// Compares the whole content value, so a message that merely contains the text is not counted. A
// message without content yields JSON null, which equals no string.
std::size_t count_content(const std::vector<json>& messages, std::string_view content) {
  return static_cast<std::size_t>(std::count_if(messages.begin(), messages.end(), [&](const json& m) {
    return m.value("content", json()) == content;
  }));
}

class OutputContinuation : public testing::TurnFixture {};

TEST_F(OutputContinuation, ThreeInARowThenTheLimit) {
  // The count is passed in and out: each Continue raises it by one, from 0 to 3. The fourth cut
  // gets LimitReached and leaves it at 3, so asking again would give the same answer.
  std::uint64_t count = 0;
  const std::optional<std::string> cut = "max_tokens";
  for (int i = 0; i < 3; ++i) {
    // The middle round passes an empty text: an answer cut before it said anything is still
    // continued, and its empty assistant message is still sent.
    ContinuationDecision d = decide_output_continuation(count, cut, i == 1 ? "" : "part");
    ASSERT_EQ(d.kind, K::Continue);
    ASSERT_EQ(d.messages.size(), 2u);
    EXPECT_EQ(d.messages[0], (json{{"role", "assistant"}, {"content", i == 1 ? "" : "part"}}));
    EXPECT_EQ(d.messages[1], (json{{"role", "user"}, {"isMeta", true}, {"content", kContinuationPrompt}}));
  }
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(decide_output_continuation(count, cut, "x").kind, K::LimitReached);
  EXPECT_EQ(count, 3u);
  // This is a length in bytes, in which a character outside ASCII counts more than once. Any edit
  // of the notice has to update the number.
  EXPECT_EQ(kContinuationLimitNotice.size(), 98u);
  // The escapes are the three UTF-8 bytes of a dash. A hex escape takes in every hex digit that
  // follows, so the blank after \x94 also serves to end it.
  EXPECT_NE(kContinuationPrompt.find("directly \xE2\x80\x94 no apology"), std::string_view::npos);
}

// The match is exact and case-sensitive: a missing reason, another reason and the upper-case
// spelling all give NotCut, and none of them touches the count.
TEST_F(OutputContinuation, OnlyTheMaxTokensStopReason) {
  for (const std::optional<std::string>& reason :
       {std::optional<std::string>(), std::optional<std::string>("tool_use"),
        std::optional<std::string>("end_turn"), std::optional<std::string>("MAX_TOKENS")}) {
    std::uint64_t count = 0;
    EXPECT_EQ(decide_output_continuation(count, reason, "x").kind, K::NotCut) << reason.value_or("none");
    EXPECT_EQ(count, 0u);
  }
}

TEST_F(OutputContinuation, FourCutAnswersGiveThreeContinuationsAndTheNotice) {
  host_->steps = {cut_step("one"), cut_step("two"), cut_step("three"), cut_step("four")};
  auto result = run();
  ASSERT_TRUE(result && *result);
  // The parts are joined by a blank line, while the notice follows the last part with no separator
  // of its own.
  EXPECT_EQ((*result)->final_text, "one\n\ntwo\n\nthree\n\nfour" + std::string(kContinuationLimitNotice));
  // The joined text, notice included, is stored as one assistant message at the end of the
  // conversation.
  EXPECT_EQ(host_->stored().back(), "assistant:" + (*result)->final_text);
  const auto requests = host_->requests();
  ASSERT_EQ(requests.size(), 4u);
  // Earlier continuation prompts stay in the conversation, so request 0 carries none, request 1
  // carries one, and request 3 carries all three.
  for (std::size_t i = 0; i < 4; ++i)
    EXPECT_EQ(count_content(requests[i].messages, kContinuationPrompt), i) << i;
  // The cut answer stands right before its continuation request.
  const auto& last = requests[3].messages;
  ASSERT_GE(last.size(), 2u);
  EXPECT_EQ(last[last.size() - 2], (json{{"content", "three"}, {"role", "assistant"}}));
  // Running into the continuation limit still counts as a successful turn; the notice in the text
  // is what tells the user.
  EXPECT_TRUE(std::holds_alternative<events::turn_outcome::Success>((*result)->outcome));
}

TEST_F(OutputContinuation, AToolStepResetsTheCount) {
  // The cut "a" brings the count to 1 and the tool step sets it back to 0, so "b", "c" and "d" use
  // up the three continuations and "done" is still requested. Without the reset "d" would be the
  // fourth cut and the turn would end after five requests.
  host_->steps = {cut_step("a"), tool_step({call("c1")}), cut_step("b"),
                  cut_step("c"), cut_step("d"),           answer_step("done")};
  auto result = run();
  ASSERT_TRUE(result && *result);
  // "a" is missing because the final text holds only what came after the last tool step.
  EXPECT_EQ((*result)->final_text, "b\n\nc\n\nd\n\ndone");
  EXPECT_EQ(host_->requests().size(), 6u);
}

TEST_F(OutputContinuation, TheIterationLimitEndsContinuationsWithoutTheNotice) {
  // Two iterations allow two requests, so the third scripted step is never asked for. The count
  // stands below three by then, and the notice belongs to the continuation limit alone.
  host_->overrides.max_iterations = 2;
  host_->steps = {cut_step("a"), cut_step("b"), cut_step("c")};
  auto result = run();
  ASSERT_TRUE(result && *result);
  EXPECT_EQ((*result)->final_text.find(kContinuationLimitNotice), std::string::npos);
  EXPECT_EQ(host_->requests().size(), 2u);
}

// Real hook processes through the hook runner: each script records its standard input and prints its output.
class IterationGuards : public testing::TurnFixture {
 protected:
  void SetUp() override {
    TurnFixture::SetUp();
    dir_ = tarvo::testing::program_test_home().root() / ("stop-hooks-" + conv_);
    std::filesystem::create_directories(dir_);
  }
  // Returns a Stop hook whose script saves its input, adds a line to "runs", prints the given
  // output and exits with the given code. The script reads out.json when it runs, so a second call
  // of this function also changes what an earlier hook will print.
  std::shared_ptr<const std::vector<hooks::HookDefinition>> hook_printing(const std::string& output, int code = 0) {
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // any hook can read it.
    std::ofstream(dir_ / "out.json") << output;
    // The paths stand in single quotes for the shell, which holds only while the directory name
    // has no single quote in it.
    const std::string command = "cat > '" + (dir_ / "input.json").string() + "'; echo run >> '" +
                                (dir_ / "runs").string() + "'; cat '" + (dir_ / "out.json").string() +
                                "'; exit " + std::to_string(code);
    return std::make_shared<const std::vector<hooks::HookDefinition>>(
        std::vector<hooks::HookDefinition>{{10, command, std::nullopt, hooks::HookEvent::Stop}});
  }
  // Runs the hooks to their end on the test's runtime. Calls within one test share state_, so a
  // block by the first call is visible to the second.
  StopHookDecision run_hooks(std::shared_ptr<const std::vector<hooks::HookDefinition>> hooks,
                             std::string answer = "answer") {
    auto r = runtime::testing::run_on(
        rt_, run_stop_hooks(std::move(hooks), dir_, false, std::move(answer), state_));
    return r ? *r : StopHookDecision{};
  }
  // The script appends one line for each start, so the number of lines is the number of hook
  // processes run. A file that does not exist yet reads as 0.
  int runs() const {
    std::ifstream in(dir_ / "runs");
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
  std::filesystem::path dir_;
  // Shared with run_stop_hooks, which records here whether a hook has blocked, whether it
  // prevented continuation, and the reason it gave. The tests read it after the run.
  std::shared_ptr<StopHookState> state_ = std::make_shared<StopHookState>();
};

TEST_F(IterationGuards, RepeatedImageGuard) {
  const llm::ToolCall image{"1", "ImageTask", json::object()};
  const llm::ToolCall read{"2", "Read", json::object()};
  // The number is how many images the turn has already made. Zero lets the first one through; from
  // one on, a single ImageTask among the calls is enough to block, and the tool name must match in
  // case.
  EXPECT_FALSE(blocks_repeated_image(0, {image}));
  EXPECT_TRUE(blocks_repeated_image(1, {read, image}));
  EXPECT_FALSE(blocks_repeated_image(2, {read, llm::ToolCall{"3", "imagetask", json::object()}}));
  const json r = repeated_image_reminder();
  EXPECT_EQ(r["isMeta"], true);
  // Searching backwards from position 0 can only match at the very start, so this checks the
  // prefix.
  EXPECT_EQ(r["content"].get<std::string>().rfind("<system-reminder>本轮的 ImageTask 已成功生成图片。", 0),
            0u);
  EXPECT_TRUE(
      r["content"].get<std::string>().ends_with("等待用户基于预览提出明确修改要求。</system-reminder>"));
}

TEST_F(IterationGuards, StopHookSelection) {
  // A Stop hook applies when it has no matcher or the matcher "__stop__". One that names a tool is
  // left out, and so is a hook for another event; the configured order is kept.
  std::vector<hooks::HookDefinition> hooks = {
      {std::nullopt, "a", std::nullopt, hooks::HookEvent::Stop},
      {std::nullopt, "b", "__stop__", hooks::HookEvent::Stop},
      {std::nullopt, "c", "Bash", hooks::HookEvent::Stop},
      {std::nullopt, "d", std::nullopt, hooks::HookEvent::PostTool},
  };
  std::vector<std::string> selected;
  for (const auto& h : select_stop_hooks(hooks)) selected.push_back(h.command);
  EXPECT_EQ(selected, (std::vector<std::string>{"a", "b"}));
  // The JSON library writes object keys in sorted order, so comparing the dumped text is stable.
  EXPECT_EQ(stop_hook_input(true, "x").dump(), R"({"content":"x","stop_reason":"cancelled"})");
  EXPECT_EQ(stop_hook_input(false, "").dump(), R"({"content":"","stop_reason":"content_complete"})");
}

TEST_F(IterationGuards, TwoBlockingMessagesBlockOnceAndOnlyOnce) {
  auto hooks = hook_printing(R"({"blockingErrors":["first","second"],"stopReason":"why"})");
  StopHookDecision d = run_hooks(hooks, "the answer");
  ASSERT_EQ(d.kind, StopHookDecision::Kind::Block);
  // Each blocking error becomes a user message of its own, in the order the hook listed them. They
  // are marked isMeta, as the continuation prompt is.
  EXPECT_EQ(d.messages, (std::vector<json>{json{{"role", "user"}, {"isMeta", true}, {"content", "first"}},
                                           json{{"role", "user"}, {"isMeta", true}, {"content", "second"}}}));
  EXPECT_TRUE(state_->blocked);
  EXPECT_EQ(state_->stop_reason, "why");
  std::ifstream in(dir_ / "input.json");
  std::string input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(json::parse(input), (json{{"content", "the answer"}, {"stop_reason", "content_complete"}}));
  // The state already says blocked, so this call proceeds without starting the hook at all; the
  // run count of 1 below proves it. This is what keeps a hook that always objects from holding a
  // turn forever.
  EXPECT_EQ(run_hooks(hooks).kind, StopHookDecision::Kind::Proceed);
  EXPECT_EQ(runs(), 1);
}

TEST_F(IterationGuards, PreventContinuationFinishesWithTheReason) {
  StopHookDecision d = run_hooks(hook_printing(R"({"preventContinuation":true,"stopReason":"enough"})"));
  EXPECT_EQ(d.kind, StopHookDecision::Kind::Finish);
  EXPECT_TRUE(state_->prevent_continuation);
  EXPECT_EQ(state_->stop_reason, "enough");
  // Finishing and blocking are separate outcomes: a hook that prevents continuation does not use
  // up the one block.
  EXPECT_FALSE(state_->blocked);
}

TEST_F(IterationGuards, FailuresAndNoHooksProceed) {
  // All five calls share one state. A block recorded by any of them would make the later ones
  // proceed without running their hook, so the check at the end also vouches for the calls before
  // it.
  EXPECT_EQ(run_hooks(nullptr).kind, StopHookDecision::Kind::Proceed);
  EXPECT_EQ(run_hooks(std::make_shared<const std::vector<hooks::HookDefinition>>()).kind,
            StopHookDecision::Kind::Proceed);
  EXPECT_EQ(run_hooks(hook_printing("not json at all", 1)).kind, StopHookDecision::Kind::Proceed);
  EXPECT_EQ(run_hooks(hook_printing("{}", 0)).kind, StopHookDecision::Kind::Proceed);
  // An answer the runner cannot write as JSON is a runner error: ignored.
  EXPECT_EQ(run_hooks(hook_printing(R"({"blockingErrors":["x"]})"), std::string("\xff")).kind,
            StopHookDecision::Kind::Proceed);
  EXPECT_FALSE(state_->blocked);
}

TEST_F(IterationGuards, StopHookInTheTurnBlocksOnceThenTheNextAnswerEnds) {
  auto engine = driver_->query_engine;
  engine->hook_config = hook_printing(R"({"blockingErrors":["check the totals","cite the source"]})");
  // The hook keeps its notes in the run's workspace, where the run's mode lets it write.
  engine->authorized_workspace = dir_.string();
  // The hook blocks "draft" and its two messages go out with the second request. "final" then ends
  // the turn without a second hook run, and unlike the parts of a cut answer the draft is not
  // joined to it.
  host_->steps = {answer_step("draft"), answer_step("final")};
  auto result = run();
  ASSERT_TRUE(result && *result);
  EXPECT_EQ((*result)->final_text, "final");
  EXPECT_EQ(runs(), 1);
  const auto requests = host_->requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto& m = requests[1].messages;
  ASSERT_GE(m.size(), 2u);
  EXPECT_EQ(m[m.size() - 2], (json{{"content", "check the totals"}, {"isMeta", true}, {"role", "user"}}));
  EXPECT_EQ(m[m.size() - 1], (json{{"content", "cite the source"}, {"isMeta", true}, {"role", "user"}}));
}

// Stop hooks write where the run's shell commands may in its mode: in the workspace always, outside it
// (and from a child that left the hook's session) only in fullAccess.
class ShellConfinedWrites : public IterationGuards {
 protected:
  void SetUp() override {
    IterationGuards::SetUp();
    // A shell redirection does not create directories. They must exist beforehand, or a missing
    // file would not show that the write was refused.
    for (const auto* d : {"workspace", "outside", "tmp"}) std::filesystem::create_directories(dir_ / d);
  }
  // The script tries three writes: one in the workspace, one outside, and one outside from a child
  // in a new session. The -w makes setsid wait, so the child has finished before the files are
  // checked, and the closing "true" gives exit code 0 even when writes are refused.
  std::shared_ptr<const std::vector<hooks::HookDefinition>> hook_writing() const {
    const std::string out = (dir_ / "outside" / "stop").string();
    const std::string command = "echo in > '" + (dir_ / "workspace" / "stop").string() + "'; echo out > '" +
                                out + "'; setsid -w /bin/sh -c \"echo child > '" + out +
                                ".child'\" </dev/null; true";
    return std::make_shared<const std::vector<hooks::HookDefinition>>(
        std::vector<hooks::HookDefinition>{{10, command, std::nullopt, hooks::HookEvent::Stop}});
  }
  void expect_written(bool outside) const {
    EXPECT_TRUE(std::filesystem::exists(dir_ / "workspace" / "stop"));
    EXPECT_EQ(std::filesystem::exists(dir_ / "outside" / "stop"), outside);
    EXPECT_EQ(std::filesystem::exists(dir_ / "outside" / "stop.child"), outside);
    // Removing the files lets the next mode start clean, since a leftover from one round would
    // look like a write in the next. The error code keeps a failed removal from throwing.
    std::error_code ec;
    for (const auto* f : {"workspace/stop", "outside/stop", "outside/stop.child"})
      std::filesystem::remove(dir_ / f, ec);
  }
};

TEST_F(ShellConfinedWrites, AStopHookWritesOnlyWhereTheRunsModeAllows) {
  // An assertion, not a skip: on a kernel without write confinement the test fails rather than
  // passing with nothing checked.
  ASSERT_TRUE(platform::write_confinement_available()) << "this kernel cannot confine writes";
  using run::PermissionMode;
  for (const PermissionMode mode :
       {PermissionMode::Default, PermissionMode::AcceptEdits, PermissionMode::Plan, PermissionMode::DontAsk,
        PermissionMode::FullAccess}) {
    SCOPED_TRACE(run::permission_mode_log_name(mode));
    auto capability = std::make_shared<tools::CapabilityContext>();
    capability->primary_root = dir_ / "workspace";
    capability->path_permissions.mode = mode;
    // The temporary directory lies beside "outside", not above it, so neither it nor the workspace
    // covers the forbidden path.
    capability->path_permissions.temporary_dirs = {{dir_ / "tmp"}};
    auto state = std::make_shared<StopHookState>();
    auto r = runtime::testing::run_on(
        rt_, run_stop_hooks(hook_writing(), dir_ / "workspace", false, "answer", state, capability));
    ASSERT_TRUE(r);
    expect_written(mode == PermissionMode::FullAccess);
  }
}

// On the user's road: the turn's own stop hooks, in a run of default mode with a workspace.
TEST_F(ShellConfinedWrites, TheTurnsStopHookWritesNothingOutsideItsWorkspace) {
  ASSERT_TRUE(platform::write_confinement_available()) << "this kernel cannot confine writes";
  auto engine = driver_->query_engine;
  engine->hook_config = hook_writing();
  engine->authorized_workspace = (dir_ / "workspace").string();
  engine->run_context.mode = run::PermissionMode::Default;
  // Only the temporary directory is set here; the run's mode and workspace were given to the
  // engine above.
  tools::PathPermissionContext fixed;
  fixed.temporary_dirs = {{dir_ / "tmp"}};
  engine->fixed_permission_context = std::make_shared<const tools::PathPermissionContext>(std::move(fixed));
  host_->steps = {answer_step("done")};
  auto result = run();
  ASSERT_TRUE(result && *result);
  expect_written(false);
}

TEST_F(IterationGuards, PreventContinuationFollowsTurnCompleted) {
  driver_->query_engine->hook_config = hook_printing(R"({"preventContinuation":true,"stopReason":"policy"})");
  host_->steps = {answer_step("draft"), answer_step("never")};
  auto result = run();
  ASSERT_TRUE(result && *result);
  EXPECT_EQ((*result)->final_text, "draft");
  EXPECT_EQ(host_->requests().size(), 1u);
  const auto events = recorder_->events();
  // The size serves as "not found". If the prevention event is missing, the first check below
  // fails; if the completion event is missing, the second does, as no index can be size + 1.
  std::size_t completed = events.size(), prevented = events.size();
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (std::holds_alternative<events::event::TurnCompleted>(events[i].event)) completed = i;
    if (const auto* p = std::get_if<events::event::StopPreventedContinuation>(&events[i].event)) {
      prevented = i;
      EXPECT_EQ(p->reason, "policy");
    }
  }
  ASSERT_LT(prevented, events.size());
  EXPECT_EQ(prevented, completed + 1);
}

TEST_F(IterationGuards, RepeatedImageStepIsDiscardedAndToolsTakenAway) {
  auto image = add_tool("ImageTask", tools::tool_result_ok("ImageTask", "image saved", json{}));
  int image_calls = 0;
  image->on_call = [&image_calls] { ++image_calls; };
  // The first step makes an image, so the second is discarded whole, including its harmless Read
  // call. The third request then goes out with tools disabled and the reminder as its last
  // message.
  host_->steps = {tool_step({call("i1", "ImageTask")}),
                  tool_step({call("r1", "Read"), call("i2", "ImageTask")}, "again"),
                  answer_step("here it is")};
  auto result = run();
  ASSERT_TRUE(result && *result);
  EXPECT_EQ(image_calls, 1);
  EXPECT_EQ((*result)->final_text, "here it is");
  const auto requests = host_->requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_FALSE(requests[0].no_tools);
  EXPECT_FALSE(requests[1].no_tools);
  EXPECT_TRUE(requests[2].no_tools);
  EXPECT_EQ(requests[2].messages.back(), repeated_image_reminder());
  // The text of the discarded step must leave no trace in the stored conversation.
  for (const auto& s : host_->stored()) EXPECT_EQ(s.find("again"), std::string::npos) << s;
}

class DroppedStepUsageTest : public IterationGuards {};
using DroppedStepUsage = DroppedStepUsageTest;

// A step a guard throws away was billed all the same: its tokens count toward the totals and the budget.
TEST_F(DroppedStepUsage, ADiscardedStepAddsItsUsage) {
  (void)add_tool("ImageTask", tools::tool_result_ok("ImageTask", "image saved", json{}));
  host_->steps = {tool_step({call("i1", "ImageTask")}, "", usage(10, 5)),
                  tool_step({call("i2", "ImageTask")}, "again", usage(1000, 500, 7, 9)),
                  answer_step("here it is", usage(20, 6))};
  auto result = run();
  ASSERT_TRUE(result && *result);
  const auto completed = recorder_->all<events::event::TurnCompleted>();
  ASSERT_EQ(completed.size(), 1u);
  // Input is 10 + 1000 + 20 = 1030 and output is 5 + 500 + 6 = 511. The cache figures 7 and 9 come
  // from the discarded step alone, so they would be 0 if its usage were lost.
  EXPECT_EQ(completed[0].total_input_tokens, 1030u);
  EXPECT_EQ(completed[0].total_output_tokens, 511u);
  EXPECT_EQ(completed[0].total_cache_creation_input_tokens, 7u);
  EXPECT_EQ(completed[0].total_cache_read_input_tokens, 9u);
  EXPECT_EQ(driver_->usage->totals.input_tokens, 1030u);
}

}  // namespace
}  // namespace tarvo::runtime::chat
