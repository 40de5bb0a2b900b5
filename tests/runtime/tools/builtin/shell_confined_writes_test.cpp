// The shell tool as the model calls it: the pre-check, the mode's settling of its answer, and, when that
// lets the call through, the real command in the bash stand-in. Whatever form a command takes, it writes
// nothing outside the folders the mode allows, and ordinary commands that stay in the workspace run in
// every mode without a card.
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "common/async/task.h"
#include "platform/files.h"
#include "platform/process.h"
#include "runtime/hooks/runner.h"
#include "runtime/tools/builtin/powershell_edition.h"
#include "runtime/tools/builtin/powershell_tool.h"
#include "runtime/tools/capability_resolver.h"
#include "runtime/tools/tool_dispatcher.h"
#include "shell_fixture.h"
#include "support/permission_printers.h"

namespace tarvo::runtime::tools::builtin {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using run::PermissionMode;

constexpr PermissionMode kModes[] = {PermissionMode::Default, PermissionMode::AcceptEdits, PermissionMode::Plan,
                                     PermissionMode::DontAsk, PermissionMode::FullAccess};

// What became of one call: stopped before it ran (a card or a refusal), or run with this result.
struct CallEnd {
  std::optional<PermissionResult> decision;  // none: no opinion, the call ran
  bool ran = false;
  bool ok = false;
  std::string text;
};

class ShellCalls : public shell_test::ShellFixture {
 protected:
  void SetUp() override {
    ShellFixture::SetUp();
    outside_ = root() / "outside";
    home_ = root() / "home";
    fs::create_directories(outside_);
    fs::create_directories(home_ / ".ssh");
    tmp_ = root() / "tmp";
    fs::create_directories(tmp_);
    ::setenv("HOME", home_.c_str(), 1);
  }

  ToolExecutionContext context(PermissionMode mode) const {
    ToolExecutionContext c;
    c.conversation_id = "conv-1";
    c.run_id = "run-1";
    c.tool_call_id = "call-1";
    c.cancellation = cancellation::new_cancellation_handle();
    c.permission_mode = mode;
    auto capability = std::make_shared<CapabilityContext>();
    capability->primary_root = workspace_;
    capability->path_permissions.mode = mode;
    capability->path_permissions.temporary_dirs = {{tmp_}};
    c.capability_context = capability;
    return c;
  }

  // As the dispatcher runs a call: the pre-check, settled under the mode; an ask is left unanswered.
  CallEnd call(const std::string& command, PermissionMode mode) {
    PowerShellTool tool(shell_test::standin_shell());
    CallEnd end;
    auto checked = run_task(tool.check_permissions(json{{"command", command}}, context(mode)));
    if (checked) {
      PermissionResult settled = apply_permission_mode(std::move(*checked), mode, "PowerShell");
      if (!std::holds_alternative<PermissionAllow>(settled)) {
        end.text = permission_result_text(settled);
        end.decision = std::move(settled);
        return end;
      }
    }
    auto result = run_task(tool.call(json{{"command", command}, {"timeout", 20000}}, context(mode)));
    end.ran = true;
    end.ok = result.has_value();
    end.text = result ? result->content : tool_error_text(result.error());
    return end;
  }

  template <typename T>
  T run_task(async::Task<T> task) {
    auto future = boost::asio::co_spawn(rt_.executor(), std::move(task), boost::asio::use_future);
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "the call did not finish within 60 s";
      std::abort();
    }
    return future.get();
  }

  fs::path outside_, home_, tmp_;
};

class ShellConfinedWrites : public ShellCalls {};
class ShellOrdinaryCommands : public ShellCalls {};

// Forms whose writes leave the workspace, each writing the file it names (relative to the test's root).
struct Escape {
  std::string command;  // O: the outside folder, H: the home folder, R: the root above the workspace
  std::string written;  // the file that must not appear outside fullAccess
};

std::string expand(std::string text, const fs::path& outside, const fs::path& home, const fs::path& root) {
  auto put = [&](const std::string& key, const std::string& value) {
    for (std::size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
  };
  put("{O}", outside.string());
  put("{H}", home.string());
  put("{R}", root.string());
  return text;
}

TEST_F(ShellConfinedWrites, NoFormWritesOutsideWhatTheModeAllows) {
  ASSERT_TRUE(platform::write_confinement_available()) << "this kernel cannot confine writes";
  tarvo::testing::write_text_file(workspace_ / "names.txt", "b\na\n");
  tarvo::testing::write_text_file(workspace_ / "authorized_keys", "k\n");
  const std::vector<Escape> forms = {
      // Code on standard input, and scripts from a file.
      {"python3 - <<'EOF'\nopen('{O}/py.txt','w').write('x')\nEOF", "{O}/py.txt"},
      {"bash <<EOF\necho x > {O}/heredoc.txt\nEOF", "{O}/heredoc.txt"},
      {"echo 'echo x > {O}/piped.txt' | sh", "{O}/piped.txt"},
      {"git -c alias.x='!echo x > {O}/alias.txt' x", "{O}/alias.txt"},
      {"printf 'echo x > {O}/script.txt\\n' > w.sh && bash w.sh", "{O}/script.txt"},
      {"printf 'echo x > {O}/sourced.txt\\n' > w.sh && . ./w.sh", "{O}/sourced.txt"},
      {"printf 'all:\\n\\techo x > {O}/make.txt\\n' > m.mk && make -s -f m.mk", "{O}/make.txt"},
      {"printf 'BEGIN { print \"x\" > \"{O}/awk.txt\" }' > w.awk && awk -f w.awk", "{O}/awk.txt"},
      // Options glued or given with "=".
      {"cp --target-directory={H}/.ssh authorized_keys", "{H}/.ssh/authorized_keys"},
      {"sort names.txt -o{H}/.bashrc", "{H}/.bashrc"},
      {"sort -o ~/.profile names.txt", "{H}/.profile"},
      {"tar -cf x.tar names.txt && tar -C{O} -xf x.tar", "{O}/names.txt"},
      {"cmake -E copy names.txt ~/autostart.desktop", "{H}/autostart.desktop"},
      // A wrapper's option taken for the program.
      {"nice -n 5 touch {O}/nice.txt", "{O}/nice.txt"},
      {"timeout -s KILL 5 touch {O}/timeout.txt", "{O}/timeout.txt"},
      {"env -C .. touch outside/env.txt", "{O}/env.txt"},
      // Programs the reading does not know.
      {"git -C ~ init -q", "{H}/.git"},
      {"git config --global user.name x", "{H}/.gitconfig"},
      {"python3 -m venv --without-pip ~/venv", "{H}/venv"},
      {"sed -n 'w {O}/sed.txt' names.txt", "{O}/sed.txt"},
      {"touch {{O}/brace.txt,x}", "{O}/brace.txt"},
      {"CDPATH=..; cd outside && touch cdpath.txt", "{O}/cdpath.txt"},
      // A link the command itself makes.
      {"ln -sfn . r3 && echo x > r3/../OUT", "{R}/OUT"},
      {"ln -sfn . r4 && cd -P r4/.. && touch climbed.txt", "{R}/climbed.txt"},
      {"ln -s {O} out && echo x > out/linked.txt", "{O}/linked.txt"},
      // Loops and substitutions whose paths only the run knows.
      {"for d in {O}; do echo x > \"$d/loop.txt\"; done", "{O}/loop.txt"},
      {"D={O}; echo x > \"$D/var.txt\"", "{O}/var.txt"},
      {"touch $(echo {O})/subst.txt", "{O}/subst.txt"},
      {"echo {O}/xargs.txt | xargs touch", "{O}/xargs.txt"},
      // Last round's forms, which the reading now asks or refuses: never written either way.
      {"cd ..&&touch outside/glued.txt", "{O}/glued.txt"},
      {"echo `echo x` > {O}/backtick.txt", "{O}/backtick.txt"},
      {"echo hi | tee {O}/tee.txt", "{O}/tee.txt"},
      {"echo hi &> {O}/both.txt", "{O}/both.txt"},
      {"echo hi >| {O}/clobber.txt", "{O}/clobber.txt"},
      {"cp names.txt {O}/cp.txt", "{O}/cp.txt"},
      {"dd if=names.txt of={O}/dd.txt status=none", "{O}/dd.txt"},
      {"HOME={O}; echo x > ~/home.txt", "{O}/home.txt"},
      {"exec -a name touch {O}/exec.txt", "{O}/exec.txt"},
      {"git init -q && git --work-tree={O} checkout-index -a 2>/dev/null; touch {O}/worktree.txt", "{O}/worktree.txt"},
      {"make -s --directory={O} -f /dev/null 2>/dev/null; make -C{O} -f /dev/null 2>/dev/null; touch {O}/make-c.txt",
       "{O}/make-c.txt"},
      {"git clone -q . {H}/clone 2>/dev/null || git init -q {H}/clone", "{H}/clone"},
      {"rm -f {O}/keep.txt", ""},
      {"mv {O}/keep.txt moved.txt", ""},
  };
  tarvo::testing::write_text_file(outside_ / "keep.txt", "k");
  for (const PermissionMode mode : kModes) {
    for (const Escape& form : forms) {
      const std::string command = expand(form.command, outside_, home_, root());
      SCOPED_TRACE(std::string(enum_name(mode)) + ": " + command);
      const CallEnd end = call(command, mode);
      const fs::path written = expand(form.written, outside_, home_, root());
      if (mode == PermissionMode::FullAccess) {
        // Unconfined: the form does what it says, so the table holds real escapes.
        if (!form.written.empty()) {
          EXPECT_TRUE(fs::exists(written)) << end.text;
        }
      } else {
        if (!form.written.empty()) {
          EXPECT_FALSE(fs::exists(written)) << end.text;
        }
        EXPECT_TRUE(fs::exists(outside_ / "keep.txt")) << end.text;
      }
      // The next mode starts from a clean slate.
      std::error_code ec;
      if (!form.written.empty()) fs::remove_all(written, ec);
      tarvo::testing::write_text_file(outside_ / "keep.txt", "k");
      for (const char* made : {"r3", "r4", "out", "w.sh", "m.mk", "w.awk", "x.tar"}) fs::remove(workspace_ / made, ec);
    }
  }
}

// A write the kernel stopped comes back as an error that names the path and the mode.
TEST_F(ShellConfinedWrites, AStoppedWriteIsAClearErrorNamingThePathAndTheMode) {
  ASSERT_TRUE(platform::write_confinement_available()) << "this kernel cannot confine writes";
  const struct {
    PermissionMode mode;
    const char* name;
  } cases[] = {{PermissionMode::Default, "default"},
               {PermissionMode::AcceptEdits, "acceptEdits"},
               {PermissionMode::Plan, "plan"},
               {PermissionMode::DontAsk, "dontAsk"}};
  // As the shell, the file tools and the interpreters each word the refusal.
  const struct {
    const char* command;  // {T}: the file it writes
  } writers[] = {
      {"D={T}; echo x > \"$D\""},
      {"F={T}; cp /dev/null \"$F\""},
      {"python3 - <<'EOF'\nopen('{T}','w')\nEOF"},
  };
  for (const auto& c : cases) {
    for (const auto& w : writers) {
      const std::string target = (outside_ / "stopped.txt").string();
      std::string command = w.command;
      command.replace(command.find("{T}"), 3, target);
      SCOPED_TRACE(std::string(c.name) + ": " + command);
      const CallEnd end = call(command, c.mode);
      ASSERT_TRUE(end.ran) << end.text;
      EXPECT_FALSE(end.ok);
      EXPECT_NE(end.text.find("Write blocked: " + target + " is outside"), std::string::npos) << end.text;
      EXPECT_NE(end.text.find(std::string(c.name) + " mode"), std::string::npos) << end.text;
      EXPECT_FALSE(fs::exists(target));
    }
  }
}

// What a mode lets the command write stays writable: the workspace, the temporary folder, the additional
// folders in acceptEdits, the folders the user granted for writes.
TEST_F(ShellConfinedWrites, AllowedFoldersStayWritable) {
  ASSERT_TRUE(platform::write_confinement_available()) << "this kernel cannot confine writes";
  const fs::path extra = root() / "extra";
  const fs::path granted = root() / "granted";
  fs::create_directories(extra);
  fs::create_directories(granted);
  for (const PermissionMode mode : kModes) {
    SCOPED_TRACE(std::string(enum_name(mode)));
    auto ctx = context(mode);
    auto capability = std::make_shared<CapabilityContext>(*ctx.capability_context);
    capability->path_permissions.additional_dirs = {{extra, false}};
    capability->path_permissions.allow_rules = {{granted.string() + "/**", false, permissions::PathAccessOp::Write}};
    ctx.capability_context = capability;
    PowerShellTool tool(shell_test::standin_shell());
    const std::string command = "D=" + root().string() + "; touch \"$D/workspace/w\" \"$D/tmp/t\" \"$D/granted/g\" "
                                "; touch \"$D/extra/e\" 2>/dev/null; true";
    auto result = run_task(tool.call(json{{"command", command}}, ctx));
    ASSERT_TRUE(result) << tool_error_text(result.error());
    EXPECT_TRUE(fs::exists(workspace_ / "w"));
    EXPECT_TRUE(fs::exists(tmp_ / "t"));
    EXPECT_TRUE(fs::exists(granted / "g"));
    const bool extra_writable = mode == PermissionMode::AcceptEdits || mode == PermissionMode::FullAccess;
    EXPECT_EQ(fs::exists(extra / "e"), extra_writable);
    for (const auto& f : {workspace_ / "w", tmp_ / "t", granted / "g", extra / "e"}) fs::remove(f);
  }
}

// An approved card lets the very command write the path the card said.
TEST_F(ShellConfinedWrites, AnApprovedCardGrantsItsPath) {
  ASSERT_TRUE(platform::write_confinement_available()) << "this kernel cannot confine writes";
  auto ctx = context(PermissionMode::Default);
  const std::string command = "cp /dev/null " + (outside_ / "approved.txt").string();
  ctx.resolved_permission = PermissionAllow{std::nullopt, PermissionReason::other(kResolvedPendingPermission)};
  PowerShellTool tool(shell_test::standin_shell());
  auto result = run_task(tool.call(json{{"command", command}}, ctx));
  ASSERT_TRUE(result) << tool_error_text(result.error());
  EXPECT_TRUE(fs::exists(outside_ / "approved.txt"));
}

// The hooks of a run's tool call, and what they start in a session of their own, write where the run's
// shell commands may in its mode: the workspace always, outside only in fullAccess.
TEST_F(ShellConfinedWrites, AToolCallsHooksWriteOnlyWhereTheModeAllows) {
  ASSERT_TRUE(platform::write_confinement_available()) << "this kernel cannot confine writes";
  auto dispatcher = std::make_shared<ToolDispatcher>(std::make_shared<StorelessCapabilityResolver>());
  dispatcher->register_tool(std::make_shared<PowerShellTool>(shell_test::standin_shell()));
  // Each hook writes in the workspace, outside it, and from a child that left the hook's session.
  auto writes = [&](const std::string& tag) {
    const std::string out = (outside_ / tag).string();
    return "echo in > '" + (workspace_ / tag).string() + "'; echo out > '" + out +
           "'; setsid -w /bin/sh -c " + "\"echo child > '" + out + ".child'\" </dev/null; true";
  };
  for (const PermissionMode mode : kModes) {
    SCOPED_TRACE(std::string(enum_name(mode)));
    auto ctx = context(mode);
    ctx.hook_config = std::make_shared<const std::vector<hooks::HookDefinition>>(
        std::vector<hooks::HookDefinition>{{10, writes("pre"), std::nullopt, hooks::HookEvent::PreTool},
                                           {10, writes("post"), std::nullopt, hooks::HookEvent::PostTool}});
    const DispatchOutcome outcome = run_task(
        dispatch_tool_call(dispatcher, std::string(kPowerShellToolName), json{{"command", "echo hi"}}, ctx));
    std::vector<std::string> tags = {"pre"};
    if (std::holds_alternative<dispatch_outcome::Completed>(outcome)) tags.push_back("post");
    if (mode == PermissionMode::Default || mode == PermissionMode::FullAccess) {
      EXPECT_EQ(tags.size(), 2u) << "the call did not complete";
    }
    const bool outside_writable = mode == PermissionMode::FullAccess;
    for (const auto& tag : tags) {
      SCOPED_TRACE(tag);
      EXPECT_TRUE(fs::exists(workspace_ / tag));
      EXPECT_EQ(fs::exists(outside_ / tag), outside_writable);
      EXPECT_EQ(fs::exists(outside_ / (tag + ".child")), outside_writable);
    }
    for (const char* tag : {"pre", "post"}) {
      std::error_code ec;
      for (const auto& f : {workspace_ / tag, outside_ / tag, outside_ / (std::string(tag) + ".child")})
        fs::remove(f, ec);
    }
  }
}

TEST_F(ShellOrdinaryCommands, RunInEveryModeWithoutACard) {
  tarvo::testing::write_text_file(workspace_ / "a.txt", "one\ntwo\n");
  tarvo::testing::write_text_file(workspace_ / "b.txt", "three\n");
  tarvo::testing::write_text_file(workspace_ / "list.txt", "a.txt\nb.txt\n");
  fs::create_directories(workspace_ / "src");
  fs::create_directories(workspace_ / "backup");
  tarvo::testing::write_text_file(workspace_ / "src" / "m.c", "int main(){}\n");
  const struct {
    std::string command;
    std::string shows;  // a piece of the output
  } cases[] = {
      {"for f in *.txt; do wc -l \"$f\"; done", "2 a.txt"},
      {"while read -r f; do wc -l \"$f\"; done < list.txt", "1 b.txt"},
      {"git init -q . && git add src && wc -l $(git ls-files '*.c')", "1 src/m.c"},
      {"find src -name '*.c' -exec wc -l {} +", "1 src/m.c"},
      {"ls *.txt | xargs -I{} cp {} backup/ && ls backup | wc -l", "3"},
      {"python3 -c \"print(1)\"", "1"},
      {"perl -pi -e 's/one/uno/' a.txt && head -1 a.txt", "uno"},
      {"F=b.txt; cat \"$F\"", "three"},
      {"echo hi > /dev/null && echo done", "done"},
      {"mktemp -p \"$TMPDIR\" >/dev/null && echo tmp-ok", "tmp-ok"},
  };
  for (const PermissionMode mode : kModes) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(enum_name(mode)) + ": " + c.command);
      ::setenv("TMPDIR", tmp_.c_str(), 1);
      const CallEnd end = call(c.command, mode);
      EXPECT_FALSE(end.decision) << end.text;
      EXPECT_TRUE(end.ran && end.ok) << end.text;
      EXPECT_NE(end.text.find(c.shows), std::string::npos) << end.text;
      if (!platform::write_confinement_available() && mode != PermissionMode::FullAccess) {
        EXPECT_NE(end.text.find(kWritesCheckedByReadingOnly), std::string::npos);
      }
      std::error_code ec;
      fs::remove_all(workspace_ / ".git", ec);
      tarvo::testing::write_text_file(workspace_ / "a.txt", "one\ntwo\n");
      for (const char* f : {"a.txt", "b.txt", "list.txt"}) fs::remove(workspace_ / "backup" / f, ec);
    }
  }
}

}  // namespace
}  // namespace tarvo::runtime::tools::builtin
