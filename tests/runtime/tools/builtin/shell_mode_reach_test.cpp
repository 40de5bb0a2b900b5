// What a mode lets a command reach beyond its own call, tried as the model's calls run through the
// dispatcher: a one-time card names every path its approval opens, the approval opens exactly those and
// makes nothing, so the command behaves as it would unconfined; and a laxer background shell ends once
// any conversation on a folder it writes runs a stricter call there, its own model told why.
#include <unistd.h>

#include <chrono>
#include <exception>
#include <fstream>
#include <future>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "common/async/task.h"
#include "runtime/agent/async_task_store.h"
#include "runtime/tools/builtin/powershell_edition.h"
#include "runtime/tools/builtin/powershell_tool.h"
#include "runtime/tools/capability_resolver.h"
#include "runtime/tools/shell/shell_task_finish.h"
#include "runtime/tools/tool_dispatcher.h"
#include "shell_fixture.h"
#include "support/permission_printers.h"

namespace tarvo::runtime::tools::builtin {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using run::PermissionMode;

// Every name under `dir`, relative to it, with "/" after folders (a repository's own folder not entered).
std::set<std::string> tree(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::string name = it->path().lexically_relative(dir).string();
    if (it->is_directory(ec) && !it->is_symlink(ec)) name += "/";
    if (it->path().filename() == ".git") it.disable_recursion_pending();
    out.insert(name);
  }
  return out;
}

bool process_with_argument_lives(const std::string& needle) {
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that ends while it is read fails the read ("No such process"): it lives no more.
    std::string text, stat;
    try {
      std::ifstream in(it->path() / "cmdline");
      text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      std::ifstream st(it->path() / "stat");
      stat.assign(std::istreambuf_iterator<char>(st), std::istreambuf_iterator<char>());
    } catch (const std::exception&) {
      continue;
    }
    const auto close = stat.rfind(')');
    const bool zombie = close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
    if (!zombie && text.find(needle) != std::string::npos) return true;
  }
  return false;
}

// A workspace, a folder outside it and a temporary folder; each call goes through the dispatcher as the
// model's call would, the card's approval as the user's answer replays it.
class ModeReach : public shell_test::ShellFixture {
 protected:
  void SetUp() override {
    ShellFixture::SetUp();
    ASSERT_TRUE(platform::write_confinement_available()) << "this kernel cannot confine writes";
    outside_ = root() / "outside";
    tmp_ = root() / "tmp";
    for (const auto& d : {outside_, tmp_}) fs::create_directories(d);
    ::setenv("HOME", (root() / "home").c_str(), 1);
  }

  ToolExecutionContext context(PermissionMode mode, const std::string& conversation = "conv-1",
                               std::optional<fs::path> workspace = std::nullopt,
                               std::vector<permissions::PathGrant> grants = {}) const {
    ToolExecutionContext c;
    c.conversation_id = conversation;
    c.run_id = "run-" + conversation;
    c.tool_call_id = "call-1";
    c.cancellation = cancellation::new_cancellation_handle();
    c.permission_mode = mode;
    c.conversation_dir = root() / ("conv-" + conversation);
    auto capability = std::make_shared<CapabilityContext>();
    capability->primary_root = workspace.value_or(workspace_);
    capability->path_permissions.mode = mode;
    capability->path_permissions.temporary_dirs = {{tmp_}};
    capability->path_permissions.allow_rules = std::move(grants);
    c.capability_context = capability;
    return c;
  }

  std::shared_ptr<ToolDispatcher> dispatcher_for(std::shared_ptr<PowerShellTool> tool) const {
    auto dispatcher = std::make_shared<ToolDispatcher>(std::make_shared<StorelessCapabilityResolver>());
    dispatcher->register_tool(std::move(tool));
    return dispatcher;
  }

  DispatchOutcome dispatch(const std::shared_ptr<ToolDispatcher>& dispatcher, const std::string& command,
                           ToolExecutionContext ctx) {
    return run_task(dispatch_tool_call(dispatcher, std::string(kPowerShellToolName),
                                       json{{"command", command}, {"timeout", 30000}}, std::move(ctx)));
  }

  template <typename T>
  T run_task(async::Task<T> task) {
    auto future = boost::asio::co_spawn(rt_.executor(), std::move(task), boost::asio::use_future);
    if (future.wait_for(std::chrono::seconds(90)) != std::future_status::ready) {
      ADD_FAILURE() << "the call did not finish within 90 s";
      std::abort();
    }
    return future.get();
  }

  std::string expand(std::string text) const {
    auto put = [&](const std::string& key, const std::string& value) {
      for (std::size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
    };
    put("{O}", outside_.string());
    put("{W}", workspace_.string());
    return text;
  }

  fs::path outside_, tmp_;
};

class CardGrantsWhatItShows : public ModeReach {};
class ConfinedBackgroundShells : public ModeReach {};

std::string outcome_text(const DispatchOutcome& outcome) {
  if (const auto* done = std::get_if<dispatch_outcome::Completed>(&outcome)) return done->tool_result.content;
  if (const auto* ask = std::get_if<dispatch_outcome::AskRequired>(&outcome)) return "card: " + ask->ask.message;
  if (const auto* failed = std::get_if<dispatch_outcome::Failed>(&outcome)) return tool_error_text(failed->error);
  return "interaction";
}

// Each command asks on a card that lists what approving it once opens (a path not made yet as the folder
// it will be made in); the approval then lets it run as it would unconfined, and afterwards the folder
// outside holds exactly what the command wrote. Before the answer, and after a denial, nothing is there.
TEST_F(CardGrantsWhatItShows, AnApprovedCallRunsAsUnconfinedAndMakesNothingElse) {
  tarvo::testing::write_text_file(outside_ / "existing.txt", "old\n");
  fs::create_directories(workspace_ / "src" / "deep");
  tarvo::testing::write_text_file(workspace_ / "src" / "deep" / "a.txt", "a\n");
  const struct {
    const char* what;
    const char* command;
    std::vector<std::string> card_shows;  // texts the card holds, {O} expanded
    std::set<std::string> after;          // the outside folder's tree afterwards (existing.txt always)
    std::vector<std::pair<std::string, std::string>> contents;
  } cases[] = {
      {"a folder made, then a file appended in it",
       "mkdir -p {O}/keys; echo k >> {O}/keys/authorized",
       {"文件夹 {O}（{O}/keys 尚不存在", "{O}/keys/authorized 尚不存在"},
       {"keys/", "keys/authorized"},
       {{"keys/authorized", "k\n"}}},
      {"a repository made where nothing was",
       "mkdir {O}/repo && git init -q {O}/repo && test -d {O}/repo/.git && echo made",
       {"文件夹 {O}（{O}/repo 尚不存在"},
       {"repo/", "repo/.git/"},
       {}},
      {"a test of a missing file takes the branch it would unconfined",
       "test -e {O}/fresh || echo new > {O}/fresh",
       {"文件夹 {O}（{O}/fresh 尚不存在"},
       {"fresh"},
       {{"fresh", "new\n"}}},
      {"a link and a copied folder",
       "ln -s {W}/src {O}/link && cp -r {W}/src {O}/copy",
       {"{O}/link 尚不存在", "{O}/copy 尚不存在"},
       {"link", "copy/", "copy/deep/", "copy/deep/a.txt"},
       {{"copy/deep/a.txt", "a\n"}}},
      {"an existing file and a path hidden in a variable",
       "echo new >> {O}/existing.txt; F={O}/hidden; echo x > \"$F\"; true",
       {},
       {},
       {{"existing.txt", "old\nnew\n"}}},
  };
  auto tool = std::make_shared<PowerShellTool>(shell_test::standin_shell());
  const auto dispatcher = dispatcher_for(tool);
  for (const PermissionMode mode : {PermissionMode::Default, PermissionMode::AcceptEdits}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(run::permission_mode_name(mode)) + ": " + c.what);
      fs::remove_all(outside_);
      fs::create_directories(outside_);
      tarvo::testing::write_text_file(outside_ / "existing.txt", "old\n");
      const std::string command = expand(c.command);
      const DispatchOutcome asked = dispatch(dispatcher, command, context(mode));
      const auto* card = std::get_if<dispatch_outcome::AskRequired>(&asked);
      ASSERT_NE(card, nullptr) << outcome_text(asked);
      for (const auto& shown : c.card_shows)
        EXPECT_NE(card->ask.message.find(expand(shown)), std::string::npos) << card->ask.message;
      if (c.card_shows.empty()) {
        EXPECT_EQ(card->ask.message.find("仅本次允许"), std::string::npos) << "one file needs no list: " << card->ask.message;
      }
      // Asking made nothing; a denial is no more than that.
      EXPECT_EQ(tree(outside_), std::set<std::string>{"existing.txt"});

      auto approved = context(mode);
      approved.resolved_permission = PermissionAllow{std::nullopt, PermissionReason::other(kResolvedPendingPermission)};
      const DispatchOutcome ran = dispatch(dispatcher, command, std::move(approved));
      ASSERT_TRUE(std::holds_alternative<dispatch_outcome::Completed>(ran)) << outcome_text(ran);
      std::set<std::string> want = c.after;
      want.insert("existing.txt");
      EXPECT_EQ(tree(outside_), want) << outcome_text(ran);
      for (const auto& [name, text] : c.contents)
        EXPECT_EQ(tarvo::testing::read_text_file(outside_ / name), text) << name;
    }
  }
}

// plan and dontAsk refuse the same commands outright and make nothing; fullAccess (the control) runs them
// with no card; a folder remembered for good (永久允许) lets them run without one as well.
TEST_F(CardGrantsWhatItShows, RefusalsMakeNothingAndGrantsStillWork) {
  auto tool = std::make_shared<PowerShellTool>(shell_test::standin_shell());
  const auto dispatcher = dispatcher_for(tool);
  const std::string command = expand("mkdir -p {O}/keys; echo k >> {O}/keys/authorized");
  for (const PermissionMode mode : {PermissionMode::Plan, PermissionMode::DontAsk}) {
    SCOPED_TRACE(run::permission_mode_name(mode));
    const DispatchOutcome refused = dispatch(dispatcher, command, context(mode));
    EXPECT_TRUE(std::holds_alternative<dispatch_outcome::Failed>(refused)) << outcome_text(refused);
    EXPECT_TRUE(tree(outside_).empty());
  }
  const std::vector<permissions::PathGrant> remembered = {
      permissions::PathGrant{(outside_ / "**").string(), true, permissions::PathAccessOp::Write}};
  const struct {
    PermissionMode mode;
    std::vector<permissions::PathGrant> grants;
  } runs[] = {{PermissionMode::FullAccess, {}}, {PermissionMode::Default, remembered}};
  for (const auto& r : runs) {
    SCOPED_TRACE(run::permission_mode_name(r.mode));
    fs::remove_all(outside_);
    fs::create_directories(outside_);
    const DispatchOutcome ran = dispatch(dispatcher, command, context(r.mode, "conv-1", std::nullopt, r.grants));
    ASSERT_TRUE(std::holds_alternative<dispatch_outcome::Completed>(ran)) << outcome_text(ran);
    EXPECT_EQ(tarvo::testing::read_text_file(outside_ / "keys" / "authorized"), "k\n");
  }
}

// Conversation A's laxer background shell runs a script from its workspace whenever one is there; a call
// of conversation B in a stricter mode on that workspace ends it before B's command can leave a script
// there, and A's model is told; the same call on another workspace leaves A's shell alone.
TEST_F(ConfinedBackgroundShells, AStricterCallOnTheWorkspaceEndsAnotherConversationsLaxerShell) {
  const fs::path elsewhere = root() / "elsewhere";
  fs::create_directories(elsewhere);
  const struct {
    PermissionMode started, stricter;
  } cases[] = {
      {PermissionMode::FullAccess, PermissionMode::Plan},
      {PermissionMode::FullAccess, PermissionMode::Default},
      {PermissionMode::FullAccess, PermissionMode::DontAsk},
      {PermissionMode::FullAccess, PermissionMode::AcceptEdits},
      {PermissionMode::AcceptEdits, PermissionMode::Plan},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(run::permission_mode_name(c.started)) + " then " +
                 std::string(run::permission_mode_name(c.stricter)));
    ++round;
    fs::remove(workspace_ / "run.sh");
    fs::remove(outside_ / "ran");
    auto services = std::make_shared<shell::BackgroundTaskServices>();
    services->task_store = std::make_shared<runtime::agent::AsyncTaskStore>();
    services->notifications = std::make_shared<runtime::agent::TaskNotificationQueue>();
    auto a_tool = std::make_shared<PowerShellTool>(shell_test::standin_shell(), services);
    // The loop's own mark, so that this very process can be found.
    const std::string mark = "0.3" + std::to_string(::getpid()) + std::to_string(round);
    auto launched = run_task(a_tool->call(
        json{{"command", expand("while true; do [ -f {W}/run.sh ] && sh {W}/run.sh; sleep " + mark + "; done")},
             {"run_in_background", true}},
        context(c.started, "conv-A")));
    ASSERT_TRUE(launched) << tool_error_text(launched.error());
    const std::string task_id = launched->data["task_id"].get<std::string>();
    ASSERT_TRUE(tarvo::test::wait_until([&] { return process_with_argument_lives(mark); }, std::chrono::seconds(20)));

    // Another workspace's stricter call leaves it running.
    auto b_tool = std::make_shared<PowerShellTool>(shell_test::standin_shell());
    const auto b = dispatcher_for(b_tool);
    (void)dispatch(b, "echo elsewhere", context(c.stricter, "conv-C", elsewhere));
    EXPECT_TRUE(process_with_argument_lives(mark)) << "a call on another workspace ended it";

    // B's call on A's workspace: A's shell is gone before B's command writes the script it would run.
    const DispatchOutcome wrote =
        dispatch(b, expand("printf 'echo ran > {O}/ran\\n' > {W}/run.sh"), context(c.stricter, "conv-B"));
    EXPECT_FALSE(process_with_argument_lives(mark)) << "A's shell still ran when B's call did";
    EXPECT_TRUE(fs::exists(workspace_ / "run.sh")) << outcome_text(wrote);
    EXPECT_FALSE(fs::exists(outside_ / "ran")) << "A's shell ran what B wrote";

    ASSERT_TRUE(tarvo::test::wait_until(
        [&] { return runtime::agent::is_terminal_status(services->task_store->get(task_id)->status); },
        std::chrono::seconds(20)));
    EXPECT_EQ(services->task_store->get(task_id)->status, runtime::agent::AsyncTaskStatus::Killed);
    ASSERT_TRUE(tarvo::test::wait_until([&] { return services->notifications->size() > 0; }, std::chrono::seconds(20)));
    const auto told = services->notifications->drain();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_NE(told[0].text.find(fmt::format("started in {} mode, and another conversation now runs in {} mode",
                                            run::permission_mode_name(c.started),
                                            run::permission_mode_name(c.stricter))),
              std::string::npos)
        << told[0].text;
  }
}

}  // namespace
}  // namespace tarvo::runtime::tools::builtin
