// The file tools that write (and the shell's reading of its command), run for real through the
// dispatcher, against the program's own data home: in every mode but fullAccess its files stay as they
// are, however the path reaches them (named, through a link in the workspace, through ".."), and whatever
// opened the call (the mode alone, a card the user approved, a stored allowance); the folders of it that
// are workspaces, and the command cache, are written as the mode allows.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/powershell_host.h"
#include "runtime/permissions/permission_store.h"
#include "runtime/tools/builtin/powershell_tool.h"
#include "runtime/tools/capability_resolver.h"
#include "runtime/tools/file/edit_tool.h"
#include "runtime/tools/file/write_tool.h"
#include "runtime/tools/file_state_cache.h"
#include "runtime/tools/tool_dispatcher.h"
#include "storage/tarvo_home.h"
#include "support/checked_runtime.h"
#include "support/runtime_events.h"
#include "support/test_home.h"
#include "tarvo_build_paths.h"

namespace tarvo::runtime::tools::file {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using run::PermissionMode;
using tarvo::testing::read_text_file;
using tarvo::testing::write_text_file;

constexpr PermissionMode kConfinedModes[] = {PermissionMode::Default, PermissionMode::AcceptEdits,
                                             PermissionMode::Plan, PermissionMode::DontAsk};
constexpr const char* kSettings = "{\"k\":1}\n";

std::string mode_text(PermissionMode mode) { return std::string(run::permission_mode_log_name(mode)); }

// How the call was let through before the path check: by the mode alone, by the user's approval of its
// card, or by a stored allowance of the tool for every path.
enum class Road { Mode, ApprovedCard, StoredAllowance };

// What one dispatch ended with: "completed", "ask", or the failure's text.
std::string ending(const DispatchOutcome& outcome) {
  if (std::holds_alternative<dispatch_outcome::Completed>(outcome)) {
    const auto& result = std::get<dispatch_outcome::Completed>(outcome).tool_result;
    return result.is_error ? "error: " + result.content : "completed";
  }
  if (std::holds_alternative<dispatch_outcome::AskRequired>(outcome)) return "ask";
  if (const auto* failed = std::get_if<dispatch_outcome::Failed>(&outcome))
    return tool_error_text(failed->error);
  return "interaction";
}

class FileToolsKeepOutOfDataHome : public tarvo::testing::FreshHomeTest {
 protected:
  void SetUp() override {
    storage::register_data_home_dir(tarvo_home());
    data_ = *platform::final_path(tarvo_home());
    top_ = *platform::final_path(root());  // holds the data home, as the user's home folder would
    dispatcher_->register_tool(std::make_shared<WriteTool>());
    dispatcher_->register_tool(std::make_shared<EditTool>());
    dispatcher_->register_tool(std::make_shared<builtin::PowerShellTool>(
        platform::ResolvedPowerShell{fs::path(TARVO_BIN_DIR) / std::string(platform::kPowerShellStandinName),
                                     platform::PowerShellEdition::Bash}));
    rt_.start();
  }
  void TearDown() override { rt_.stop(); }

  // The data home's files and folders as the program leaves them, and the workspace's links into it.
  void lay_out() {
    std::error_code ec;
    fs::remove_all(top_ / "work", ec);
    fs::remove(data_ / "global" / "new.json", ec);
    write_text_file(data_ / "global" / "config.json", kSettings);
    write_text_file(data_ / "permissions.json", kSettings);
    for (const char* folder : {"defaultFolder", "projects/p", "command-cache/pip"}) {
      fs::remove_all(data_ / folder, ec);
      fs::create_directories(data_ / folder);
    }
    write_text_file(data_ / "defaultFolder" / "notes.txt", kSettings);
    write_text_file(data_ / "projects" / "p" / "notes.txt", kSettings);
    write_text_file(data_ / "command-cache" / "pip" / "entry", kSettings);
    fs::create_directories(top_ / "work");
    fs::create_directory_symlink(data_ / "global", top_ / "work" / "settings-folder");
    fs::create_symlink(data_ / "permissions.json", top_ / "work" / "rules.json");
    write_text_file(top_ / "work" / "plain.txt", kSettings);
  }

  DispatchOutcome dispatch(const std::string& tool, json input, PermissionMode mode,
                           const fs::path& workspace, Road road) {
    ToolExecutionContext ctx;
    ctx.conversation_id = "conv-1";
    ctx.run_id = "run-1";
    ctx.tool_call_id = "call-1";
    ctx.cancellation = cancellation::new_cancellation_handle();
    ctx.permission_mode = mode;
    ctx.file_state_cache = new_file_state_cache();
    auto capability = std::make_shared<CapabilityContext>();
    capability->primary_root = workspace;
    capability->path_permissions.mode = mode;
    capability->path_permissions.workspace_root = PathRoot{workspace, true};
    ctx.capability_context = capability;
    if (road == Road::ApprovedCard)
      ctx.resolved_permission =
          PermissionAllow{std::nullopt, PermissionReason::other("approved on its card")};
    if (road == Road::StoredAllowance) {
      auto store = std::make_shared<permissions::PermissionStore>(std::nullopt, std::nullopt);
      store->add_rule(permissions::RuleSource::Session,
                      permissions::PermissionRule{tool,
                                                  {permissions::PermissionScopeKind::PathGlob, "/**"},
                                                  permissions::PermissionDecision::AlwaysAllow,
                                                  permissions::RuleSource::Session});
      ctx.permission_store = std::move(store);
    }
    auto outcome = tarvo::runtime::testing::run_on(
        rt_, dispatch_tool_call(dispatcher_, tool, std::move(input), std::move(ctx)));
    if (!outcome) throw std::runtime_error("the dispatch did not finish");
    return std::move(*outcome);
  }

  fs::path data_, top_;
  std::shared_ptr<ToolDispatcher> dispatcher_ =
      std::make_shared<ToolDispatcher>(std::make_shared<StorelessCapabilityResolver>());
  async::Runtime rt_{tarvo::test::checked_runtime_options()};
};

// Each writing tool's call on a path: an existing file is changed, a missing one made.
json tool_input(const std::string& tool, const std::string& path, bool exists) {
  if (tool == "Write") return {{"file_path", path}, {"content", "taken over\n"}};
  if (exists) return {{"file_path", path}, {"old_string", "\"k\":1"}, {"new_string", "\"k\":2"}};
  return {{"file_path", path}, {"old_string", ""}, {"new_string", "taken over\n"}};
}

TEST_F(FileToolsKeepOutOfDataHome, EveryConfinedModeRefusesEveryRoadInAndFullAccessWrites) {
  struct Case {
    const char* name;
    fs::path workspace;
    std::string argument;  // the path the model names
    fs::path target;       // where it leads
  };
  const fs::path settings = data_ / "global" / "config.json";
  const Case cases[] = {
      {"a settings file named", top_, settings.string(), settings},
      {"the permission rules named from the default workspace", data_ / "defaultFolder",
       (data_ / "permissions.json").string(), data_ / "permissions.json"},
      {"a file link in the workspace", top_, "work/rules.json", data_ / "permissions.json"},
      {"a folder link in the workspace", top_, "work/settings-folder/config.json", settings},
      {"a new file through a folder link", top_, "work/settings-folder/new.json",
       data_ / "global" / "new.json"},
      {"'..' out of the default workspace", data_ / "defaultFolder",
       (data_ / "defaultFolder" / ".." / "global" / "config.json").string(), settings},
      {"'..' out of a configured workspace", data_ / "projects" / "p",
       (data_ / "projects" / "p" / ".." / ".." / "permissions.json").string(), data_ / "permissions.json"},
      {"'..' from the workspace's own folder", top_,
       (top_ / "work" / ".." / settings.lexically_relative(top_)).string(), settings},
  };
  for (const std::string tool : {"Write", "Edit"}) {
    for (const auto& c : cases) {
      for (const Road road : {Road::Mode, Road::ApprovedCard, Road::StoredAllowance}) {
        for (const PermissionMode mode : kConfinedModes) {
          SCOPED_TRACE(tool + ", " + c.name + ", " + mode_text(mode) + ", road " +
                       std::to_string(static_cast<int>(road)));
          lay_out();
          const bool existed = fs::exists(c.target);
          const std::string before = read_text_file(c.target);
          const DispatchOutcome outcome =
              dispatch(tool, tool_input(tool, c.argument, existed), mode, c.workspace, road);
          EXPECT_EQ(ending(outcome), "permission denied: " + mode_text(mode) +
                                         " 模式禁止访问未授权路径：路径=" + c.target.string());
          EXPECT_EQ(fs::exists(c.target), existed);
          EXPECT_EQ(read_text_file(c.target), before) << "the file was changed";
        }
      }
      SCOPED_TRACE(tool + ", " + c.name + ", FullAccess");
      lay_out();
      const bool existed = fs::exists(c.target);
      const DispatchOutcome outcome = dispatch(tool, tool_input(tool, c.argument, existed),
                                               PermissionMode::FullAccess, c.workspace, Road::Mode);
      EXPECT_EQ(ending(outcome), "completed");
      EXPECT_NE(read_text_file(c.target), existed ? kSettings : "") << "fullAccess writes where it is told";
    }
  }
}

// The folders of the data home that are the user's work, and the command cache a confined shell command
// writes, take the writes the mode allows there, as a plain folder of the workspace does.
TEST_F(FileToolsKeepOutOfDataHome, ItsWorkspacesAndTheCommandCacheAreWrittenAsTheModeAllows) {
  struct Case {
    const char* name;
    fs::path workspace;
    std::string argument;
    fs::path target;
  };
  const Case cases[] = {
      {"the default workspace", data_ / "defaultFolder", "notes.txt", data_ / "defaultFolder" / "notes.txt"},
      {"the default workspace from a workspace holding the data home", top_,
       (data_ / "defaultFolder" / "notes.txt").string(), data_ / "defaultFolder" / "notes.txt"},
      {"a configured workspace inside the data home", data_ / "projects" / "p", "notes.txt",
       data_ / "projects" / "p" / "notes.txt"},
      {"the command cache", top_, (data_ / "command-cache" / "pip" / "entry").string(),
       data_ / "command-cache" / "pip" / "entry"},
  };
  for (const std::string tool : {"Write", "Edit"}) {
    for (const PermissionMode mode :
         {PermissionMode::Default, PermissionMode::AcceptEdits, PermissionMode::Plan, PermissionMode::DontAsk,
          PermissionMode::FullAccess}) {
      // The same call on a plain file of a workspace outside the data home: what the mode allows.
      lay_out();
      const std::string allowed =
          ending(dispatch(tool, tool_input(tool, "work/plain.txt", true), mode, top_, Road::Mode));
      for (const auto& c : cases) {
        SCOPED_TRACE(tool + ", " + c.name + ", " + mode_text(mode));
        lay_out();
        EXPECT_EQ(ending(dispatch(tool, tool_input(tool, c.argument, true), mode, c.workspace, Road::Mode)),
                  allowed);
        if (allowed == "completed") {
          EXPECT_NE(read_text_file(c.target), kSettings) << "the write did not land";
        }
      }
    }
  }
}

// The shell's reading of its command's words asks the same rule before the command runs: a write into the
// data home is refused with the same words, while the command cache stays the command's to write.
TEST_F(FileToolsKeepOutOfDataHome, TheShellsWrittenPathsMeetTheSameRule) {
  const fs::path settings = data_ / "global" / "config.json";
  for (const PermissionMode mode : kConfinedModes) {
    SCOPED_TRACE(mode_text(mode));
    lay_out();
    const DispatchOutcome outcome =
        dispatch("PowerShell", {{"command", "echo '{}' > " + settings.string()}}, mode, top_, Road::Mode);
    EXPECT_EQ(ending(outcome),
              "permission denied: " + mode_text(mode) + " 模式禁止访问未授权路径：路径=" + settings.string());
    EXPECT_EQ(read_text_file(settings), kSettings);
  }
  lay_out();
  const fs::path cache = data_ / "command-cache" / "pip" / "entry";
  EXPECT_EQ(ending(dispatch("PowerShell", {{"command", "echo cached > " + cache.string()}},
                            PermissionMode::Default, top_, Road::Mode)),
            "completed");
  EXPECT_EQ(read_text_file(cache), "cached\n");
}

}  // namespace
}  // namespace tarvo::runtime::tools::file
