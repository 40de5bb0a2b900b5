#pragma once
// Where a shell command may write: the kernel confines every process the command starts to the folders
// where the permission mode allows a write (the workspace, the temporary folders, the additional folders
// when the mode writes there freely, the folders the user granted, and on an approved replay the folders
// its card named). Reading the command's words only chooses which card to show; what they miss is
// stopped here. fullAccess runs unconfined; a kernel without the confinement leaves the reading alone.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/process.h"
#include "runtime/run/permission_mode.h"

namespace tarvo::runtime::tools {
struct CapabilityContext;
}

namespace tarvo::runtime::tools::builtin {

struct ShellConfinement {
  std::optional<platform::WriteConfinement> confinement;  // none: the command runs unconfined
  run::PermissionMode mode = run::PermissionMode::Default;
  bool reading_only = false;  // a mode that limits writes, on a kernel that cannot enforce it
  std::filesystem::path working_dir;  // where the command starts: relative paths in its errors are from here
  // Caches the command's tools keep (compilers, package managers), pointed at a writable folder.
  std::vector<std::pair<std::string, std::string>> cache_env;
  std::string command;  // as written: the paths it writes name a stopped write its output does not
};

// The tool answer's note when writes outside could not be confined.
inline constexpr std::string_view kWritesCheckedByReadingOnly =
    "Note: this system cannot confine the command's writes; writes outside the allowed folders were checked "
    "only by reading the command.";

// `approved_replay`: the user approved this very call on a card, so the folders of its paths that were
// not allowed before are writable for it.
ShellConfinement plan_shell_confinement(std::string_view command, const CapabilityContext& capability,
                                        bool approved_replay);

// Where a hook fired for the run may write: where the run's shell commands may, without any card's grant.
// None when the mode writes freely or the kernel cannot confine.
std::optional<platform::WriteConfinement> hook_write_confinement(const CapabilityContext& capability);

// What the model is told when the confinement stopped a write: the paths outside the writable folders (or
// inside the read-only ones) that the output's lines name where they tell the kernel's refusal (EACCES,
// EROFS, EPERM, EXDEV, in any wording or case), or, for a failed command, a failure to make a path that is
// not there; else, for a failed command, the paths outside that its words write, else (a refusal without a
// path) the folders it may write; and the mode. A command that succeeded is told only of a named path.
// None when nothing shows such a write.
std::optional<std::string> blocked_write_note(const ShellConfinement& plan, std::string_view output,
                                              const std::filesystem::path& working_dir, bool command_failed = true);
// Cheap: whether the output has a refusal line at all, so that a succeeding command pays for the note's
// reading of the disk only then.
bool output_may_show_stopped_write(std::string_view output);

}  // namespace tarvo::runtime::tools::builtin
