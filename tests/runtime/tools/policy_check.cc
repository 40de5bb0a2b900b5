// policy_check: runs one path or command decision and prints it.
//
//   policy_check path --mode M --access read|write|delete [--workspace W] [--add-dir D]... PATH
//     prints "allow", "deny: <text>" or "ask: <text>"
//   policy_check command [--workspace W] 'COMMAND'
//     prints the permission result's display text ("denied: ...", "ask required: ...", "allowed") or "none"
//
// The context is built as the turn's builder builds it: $HOME is a read root, W the workspace root, each D
// an additional working directory. Built with the tests as its own program.
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/known_folders.h"
#include "runtime/tools/builtin/command_policy.h"
#include "runtime/tools/path_access_policy.h"
#include "runtime/tools/tool_context.h"

namespace {

using namespace tarvo::runtime;
using namespace tarvo::runtime::tools;

// Returns the exit code so that main can report a problem and leave in one statement. The text
// goes to stderr, which keeps stdout for decisions alone.
int usage(const std::string& problem) {
  std::cerr << "policy_check: " << problem << "\n"
            << "usage: policy_check path --mode M --access read|write|delete [--workspace W] [--add-dir D]... PATH\n"
            << "       policy_check command [--workspace W] COMMAND\n";
  return 2;
}

// Matches the whole word with its exact case: "dontAsk" is accepted, "dontask" gives nullopt, and
// the caller reports it with the list of valid words.
std::optional<run::PermissionMode> parse_mode(const std::string& text) {
  const std::pair<const char*, run::PermissionMode> modes[] = {{"default", run::PermissionMode::Default},
                                                          {"plan", run::PermissionMode::Plan},
                                                          {"dontAsk", run::PermissionMode::DontAsk},
                                                          {"acceptEdits", run::PermissionMode::AcceptEdits},
                                                          {"fullAccess", run::PermissionMode::FullAccess}};
  for (const auto& [name, mode] : modes) {
    if (text == name) return mode;
  }
  return std::nullopt;
}

std::optional<permissions::PathAccessOp> parse_access(const std::string& text) {
  if (text == "read") return permissions::PathAccessOp::Read;
  if (text == "write") return permissions::PathAccessOp::Write;
  if (text == "delete") return permissions::PathAccessOp::Delete;
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage("missing form");
  const std::string form = argv[1];
  if (form != "path" && form != "command") return usage("unknown form " + form);

  // The command form takes no --mode option, so its mode is fixed here.
  std::optional<run::PermissionMode> mode = form == "command" ? std::optional(run::PermissionMode::Default) : std::nullopt;
  std::optional<permissions::PathAccessOp> access;
  std::optional<std::string> workspace;
  std::vector<std::string> add_dirs;
  std::vector<std::string> rest;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    // Advances i past the value it returns, so the loop does not take that value for an argument
    // of its own. With "--access read /x", the call at "--access" consumes "read" and the loop
    // goes on at "/x". At the end of the arguments it returns nullopt and leaves i alone.
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    // The form is part of the condition, so in the command form "--mode" falls through to the last
    // branch and counts as a positional argument.
    if (arg == "--mode" && form == "path") {
      auto v = value();
      if (!v) return usage("--mode needs a value");
      mode = parse_mode(*v);
      if (!mode) return usage("unknown mode " + *v + " (default, plan, dontAsk, acceptEdits or fullAccess)");
    } else if (arg == "--access" && form == "path") {
      auto v = value();
      if (!v) return usage("--access needs a value");
      access = parse_access(*v);
      if (!access) return usage("unknown access " + *v);
    } else if (arg == "--workspace") {
      workspace = value();
      if (!workspace) return usage("--workspace needs a value");
    } else if (arg == "--add-dir" && form == "path") {
      auto v = value();
      if (!v) return usage("--add-dir needs a value");
      add_dirs.push_back(*v);
    } else {
      // Unknown options land here as well. They are caught by the count below, provided that the
      // real argument is also present.
      rest.push_back(arg);
    }
  }
  // A command must arrive as one quoted argument; if the shell splits it into words, the count is
  // wrong and the usage is shown.
  if (rest.size() != 1) return usage(form == "path" ? "give exactly one PATH" : "give exactly one COMMAND");

  PathPermissionContext context;
  // An empty profile folder adds no read root, so no root is ever made from an empty path.
  if (auto home = tarvo::platform::user_profile_dir(); !home.empty()) context.read_roots.push_back({home, false});
  if (workspace) context.workspace_root = PathRoot{*workspace, false};
  for (const auto& d : add_dirs) context.additional_dirs.push_back({d, false});
  context.mode = *mode;

  std::string line;
  if (form == "path") {
    // Checked here because only the path form needs an access; in the command form it stays empty.
    if (!access) return usage("--access is required");
    const auto decision = check_path_access(rest.front(), *access, context);
    switch (decision.kind) {
      case PathAccessDecision::Kind::Allow:
        line = "allow";
        break;
      case PathAccessDecision::Kind::Deny:
        line = "deny: " + decision.reason;
        break;
      case PathAccessDecision::Kind::Ask:
        line = "ask: " + decision.reason;
        break;
    }
  } else {
    // The workspace is given twice in this form, as the primary root here and as the workspace
    // root in the copied context. The null argument stands where a rule store would go, so no
    // saved rule takes part.
    CapabilityContext capability;
    if (workspace) capability.primary_root = *workspace;
    capability.path_permissions = context;
    const auto result = builtin::check_command_permission(rest.front(), &capability, nullptr);
    line = result ? permission_result_text(*result) : "none";
  }
  line += "\n";
  // Writes the line by its length and as raw bytes, so the UTF-8 text of a reason passes through
  // unchanged.
  std::fwrite(line.data(), 1, line.size(), stdout);
  // Flushing here turns a failed write, such as one to a closed pipe or a full disk, into exit
  // code 1 instead of losing it at exit.
  return std::fflush(stdout) == 0 ? 0 : 1;
}
