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
  // The folders of the conversation's own that the command writes (its workspace, the additional folders
  // when the mode writes there, the granted folders), the shared temporary folders left out: a stricter
  // call of any conversation on one of them ends a laxer background command.
  std::vector<std::filesystem::path> reach;
};

// The tool answer's note when writes outside could not be confined.
inline constexpr std::string_view kWritesCheckedByReadingOnly =
    "Note: this system cannot confine the command's writes; writes outside the allowed folders were checked "
    "only by reading the command.";

// What approving one call on its card opens beyond what the mode allows: each path the command's words
// name where the mode would ask, as what it is. An existing file opens that file alone, a folder that
// folder; a path that does not exist yet opens the nearest folder that does, so the command makes there
// what it makes as it would unconfined; a removal opens removing in the path's folder. Nothing is made.
struct OneTimeOpening {
  enum class Kind { File, Folder, Removal };
  Kind kind = Kind::File;
  std::filesystem::path opened;
  std::filesystem::path named;  // as the command names it: `opened` itself unless it does not exist yet
  bool operator==(const OneTimeOpening&) const = default;
};
std::vector<OneTimeOpening> one_time_openings(std::string_view command, const CapabilityContext& capability);

// The card's lines that list them, so that it shows every path the approval opens; empty when that is only
// `shown`, the path its first line names.
std::string one_time_openings_text(const std::vector<OneTimeOpening>& openings, const std::filesystem::path& shown);

// `approved_replay`: the user approved this very call on a card, so what `one_time_openings` names is
// writable for it.
ShellConfinement plan_shell_confinement(std::string_view command, const CapabilityContext& capability,
                                        bool approved_replay);

// The folders a call's commands write in its conversation's mode, as `ShellConfinement::reach` holds them.
std::vector<std::filesystem::path> command_write_reach(const CapabilityContext& capability);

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
// What the model is told of the confined command's network: the fence's own line where it is off or failed
// (why, and what gives the network back), and, where the output shows a connection to this machine's
// loopback refused (or the proxy's way out refusing it), the rule that left it out. None otherwise.
std::optional<std::string> network_note(const ShellConfinement& plan, std::string_view output);
// Cheap: whether the output has a refusal line at all, so that a succeeding command pays for the note's
// reading of the disk only then.
bool output_may_show_stopped_write(std::string_view output);

}  // namespace tarvo::runtime::tools::builtin
