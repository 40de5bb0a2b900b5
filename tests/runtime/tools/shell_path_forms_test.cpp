// The shell tool's path check reads the command the way bash, which runs it here, reads it: every bash form
// that reaches a file outside the workspace, in each of the five permission modes.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/process.h"
#include "runtime/tools/builtin/bash_command_paths.h"
#include "runtime/tools/builtin/command_policy.h"
#include "runtime/tools/file/write_tool.h"
#include "runtime/tools/path_access_policy.h"
#include "runtime/tools/tool_context.h"
#include "runtime/tools/tool_dispatcher.h"
#include "support/permission_printers.h"
#include "support/test_home.h"

namespace tarvo::runtime::tools {
namespace {

namespace fs = std::filesystem;
using run::PermissionMode;
using tarvo::testing::TempDir;
using tarvo::testing::write_text_file;
using Op = permissions::PathAccessOp;

class ShellPathForms : public tarvo::testing::FreshHomeTest {
 protected:
  ShellPathForms() : base_(*platform::final_path(dir_.path())) {
    ws_ = base_ / "ws";
    outside_ = base_ / "outside";
    for (const auto& d : {ws_ / "build", outside_, base_ / "tmp"}) fs::create_directories(d);
    write_text_file(ws_ / "notes.txt", "n");
    write_text_file(outside_ / "secret.txt", "s");
    fs::create_directory_symlink(outside_, ws_ / "link");
    capability_.primary_root = ws_;
    capability_.path_permissions.temporary_dirs = {{base_ / "tmp"}};
  }

  TempDir dir_;
  fs::path base_, ws_, outside_;
  CapabilityContext capability_;
};

// What a form reaches: nothing outside the workspace, a named path outside it, or a path only the run knows.
enum class Reach { Inside, Outside, Unknown };

struct Form {
  std::string command;
  Reach reach;
  std::string shown;  // Outside: the path the question or refusal must name
};

TEST_F(ShellPathForms, EveryFormInEveryMode) {
  const std::string o = outside_.string();
  const std::vector<Form> forms = {
      // Inside the workspace, in every mode.
      {"echo hi > out.txt", Reach::Inside, ""},
      {"cat notes.txt | tee copy.txt >/dev/null", Reach::Inside, ""},
      {"mkdir -p build/a && cp notes.txt build/a/ 2>/dev/null", Reach::Inside, ""},
      {"cd build && touch y && ls -la", Reach::Inside, ""},
      {"grep -rn 'a/b' . ; echo \"$HOME\" done", Reach::Inside, ""},
      {"cat <<'EOF' > here.txt\nrm -rf /etc\nEOF\necho ok", Reach::Inside, ""},
      {"for f in *.txt; do wc -l \"$f\"; done", Reach::Unknown, ""},
      // An operator glued to the word before it.
      {"cd ..&&touch x", Reach::Outside, base_.string() + "/x"},
      {"cd ../outside; rm secret.txt", Reach::Outside, o + "/secret.txt"},
      // Substitutions are commands of their own; their output is a path nobody knows yet.
      {"echo `cat ../outside/secret.txt`", Reach::Outside, o + "/secret.txt"},
      {"echo $(cat " + o + "/secret.txt)", Reach::Outside, o + "/secret.txt"},
      {"touch `echo x`", Reach::Unknown, ""},
      {"OUT=/var/x; echo hi > $OUT/f", Reach::Unknown, ""},
      {"cp notes.txt \"${DEST}/\"", Reach::Unknown, ""},
      // Writers and their redirections.
      {"echo hi | tee " + o + "/t.txt", Reach::Outside, o + "/t.txt"},
      {"echo hi 1> " + o + "/one.txt", Reach::Outside, o + "/one.txt"},
      {"echo hi &> " + o + "/both.txt", Reach::Outside, o + "/both.txt"},
      {"echo hi >| " + o + "/clobber.txt", Reach::Outside, o + "/clobber.txt"},
      {"echo hi>>" + o + "/glued.txt", Reach::Outside, o + "/glued.txt"},
      {"cp notes.txt " + o + "/copy.txt", Reach::Outside, o + "/copy.txt"},
      {"mv " + o + "/secret.txt ../moved.txt", Reach::Outside, o + "/secret.txt"},
      {"mkdir -p " + o + "/made", Reach::Outside, o + "/made"},
      {"dd if=/dev/zero of=" + o + "/blob bs=1 count=1", Reach::Outside, o + "/blob"},
      {"sed -i s/a/b/ " + o + "/secret.txt", Reach::Outside, o + "/secret.txt"},
      {"sh -c 'rm -f ../outside/secret.txt'", Reach::Outside, o + "/secret.txt"},
      // Code given inline writes where it likes.
      {"python3 -c \"open('x','w')\"", Reach::Unknown, ""},
      {"perl -e 'unlink q(x)'", Reach::Unknown, ""},
      {"eval \"$CMD\"", Reach::Unknown, ""},
      {"find . -name '*.tmp' -exec rm {} +", Reach::Unknown, ""},
      // A link inside the workspace that leads out of it.
      {"cat link/secret.txt", Reach::Outside, o + "/secret.txt"},
      {"echo x > link/new.txt", Reach::Outside, o + "/new.txt"},
      // A new HOME: `~` is the folder bash writes to, or unknown with it.
      {"HOME=" + o + "; echo x > ~/f", Reach::Outside, o + "/f"},
      {"HOME=$OUT; echo x > ~/f", Reach::Unknown, ""},
      {"export HOME=\"$(mktemp -d)\"; touch ~/f", Reach::Unknown, ""},
  };
  const PermissionMode modes[] = {PermissionMode::Default, PermissionMode::AcceptEdits, PermissionMode::Plan,
                                  PermissionMode::DontAsk, PermissionMode::FullAccess};
  for (const PermissionMode mode : modes) {
    capability_.path_permissions.mode = mode;
    for (const Form& f : forms) {
      SCOPED_TRACE(std::string(enum_name(mode)) + ": " + f.command);
      PermissionCheck got =
          builtin::check_command_permission(f.command, &capability_, nullptr, builtin::CommandShell::Bash);
      // As the dispatcher settles the pre-check's answer under the mode.
      if (got) got = apply_permission_mode(std::move(*got), mode, "PowerShell");
      const std::string text = got ? permission_result_text(*got) : "none";
      // Where the kernel confines the command's writes, a path only the run knows needs no card.
      if (f.reach == Reach::Inside || (f.reach == Reach::Unknown && platform::write_confinement_available())) {
        EXPECT_EQ(got, std::nullopt) << text;
        continue;
      }
      if (mode == PermissionMode::FullAccess) {
        EXPECT_TRUE(!got || std::holds_alternative<PermissionAllow>(*got)) << text;
        continue;
      }
      ASSERT_TRUE(got) << "nothing stopped it";
      if (mode == PermissionMode::Plan || mode == PermissionMode::DontAsk) {
        ASSERT_TRUE(std::holds_alternative<PermissionDeny>(*got)) << text;
        continue;
      }
      ASSERT_TRUE(std::holds_alternative<PermissionAsk>(*got)) << text;
      const PermissionAsk& ask = std::get<PermissionAsk>(*got);
      if (f.reach == Reach::Outside) {
        // The card names the path that would be written, read or deleted.
        EXPECT_NE(ask.message.find(f.shown), std::string::npos) << ask.message;
        ASSERT_TRUE(ask.path_auth_scope) << ask.message;
      } else {
        EXPECT_TRUE(ask.message.starts_with("命令中的路径在运行前无法确定")) << ask.message;
        EXPECT_EQ(ask.path_auth_scope, std::nullopt) << "no folder can be granted for an unknown path";
        EXPECT_TRUE(ask.remember_options.empty());
      }
    }
  }
}

// The tool's own pre-check reads bash here, where the commands run in the stand-in.
TEST_F(ShellPathForms, TheToolReadsTheShellThatRuns) {
  ASSERT_EQ(builtin::running_command_shell(), builtin::CommandShell::Bash);
  ToolExecutionContext context;
  context.capability_context = std::make_shared<CapabilityContext>(capability_);
  const auto got = builtin::check_powershell_command_permission(
      nlohmann::json{{"command", "cd ..&&touch " + outside_.string() + "/x"}}, context);
  ASSERT_TRUE(got);
  ASSERT_TRUE(std::holds_alternative<PermissionAsk>(*got)) << permission_result_text(*got);
  EXPECT_NE(std::get<PermissionAsk>(*got).message.find(outside_.string() + "/x"), std::string::npos);
  // The refusals of the dangerous commands hold whatever the shell.
  const auto refused =
      builtin::check_powershell_command_permission(nlohmann::json{{"command", "Stop-Computer"}}, context);
  ASSERT_TRUE(refused);
  EXPECT_EQ(permission_result_text(*refused), "denied: Refusing: Stop-Computer shuts down the machine");
}

// Where the folder a `cd` leads to cannot be told, the relative paths after it cannot either.
TEST_F(ShellPathForms, CandidatesFollowTheFolderAndTheHome) {
  const fs::path home = "/home/u";
  struct Case {
    std::string command;
    std::vector<builtin::BashPathCandidate> expected;
  };
  const std::vector<Case> cases = {
      {"cd sub; rm a", {{ws_ / "sub/a", Op::Delete, "a"}}},
      {"cd \"$X\" && rm a", {{std::nullopt, Op::Delete, "a"}}},
      {"(cd /etc); rm a", {{ws_ / "a", Op::Delete, "a"}}},
      {"cd /etc || rm a", {{std::nullopt, Op::Delete, "a"}}},
      {"cat ~/n 'q'\"w\" <in",
       {{ws_ / "in", Op::Read, "in"}, {home / "n", Op::Read, "~/n"}, {ws_ / "qw", Op::Read, "'q'\"w\""}}},
      {"cp a b c/", {{ws_ / "a", Op::Read, "a"}, {ws_ / "b", Op::Read, "b"}, {ws_ / "c/", Op::Write, "c/"}}},
      {"rm -rf ../*", {{base_ / "", Op::Delete, "../*"}}},
      {"echo x 2>&1 >&2 > /dev/null", {}},
  };
  for (const auto& c : cases) {
    auto got = builtin::bash_command_path_candidates(c.command, ws_, home);
    EXPECT_EQ(got, c.expected) << c.command;
  }
}

// The file tools read "~/x" as the shells do: the home folder's x, never a folder named "~" in the workspace.
TEST_F(ShellPathForms, AHomePathOfTheFileToolsIsTheHome) {
  const fs::path home_dir = *platform::final_path(home());
  const nlohmann::json input = {{"file_path", "~/note.txt"}, {"content", "hi"}};
  const PermissionCheck asked =
      check_file_tool_path_permission(input, &capability_, nullptr, Op::Write, "Write");
  ASSERT_TRUE(asked && std::holds_alternative<PermissionAsk>(*asked))
      << (asked ? permission_result_text(*asked) : "none");
  EXPECT_NE(std::get<PermissionAsk>(*asked).message.find((home_dir / "note.txt").string()), std::string::npos)
      << std::get<PermissionAsk>(*asked).message;
  // Approved, the Write lands in the home folder.
  ToolExecutionContext context;
  context.capability_context = std::make_shared<CapabilityContext>(capability_);
  context.resolved_permission = PermissionAllow{std::nullopt, PermissionReason::mode("fullAccess")};
  auto written = file::run_write(input, context);
  ASSERT_TRUE(written) << tool_error_text(written.error());
  EXPECT_EQ(tarvo::testing::read_text_file(home_dir / "note.txt"), "hi");
  EXPECT_FALSE(fs::exists(ws_ / "~")) << "a folder named ~ was made in the workspace";
}

}  // namespace
}  // namespace tarvo::runtime::tools
