#pragma once
// One PowerShell command in the foreground: start the shell in the workspace with the managed-runtime and
// trace environment, wait for the first of its exit, the timeout and the call's cancellation, collect
// the merged output and turn the end into the tool's answer. Only a timeout or a cancellation kills the
// process tree; after a normal exit whatever the command left running keeps running.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/async/task_fwd.h"
#include "common/result.h"
#include "platform/powershell_host.h"
#include "platform/process.h"
#include "runtime/cancellation/cancellation.h"
#include "runtime/managed_runtimes/managed_runtime_resolver.h"
#include "runtime/tools/builtin/shell_confinement.h"
#include "runtime/tools/builtin/shell_diagnostics.h"
#include "runtime/tools/saved_output_file.h"
#include "runtime/tools/shell/shell_task_finish.h"

namespace tarvo::runtime::tools::builtin {

inline constexpr std::uint64_t kDefaultShellTimeoutSecs = 120;
inline constexpr std::uint64_t kMaxShellTimeoutSecs = 600;
inline constexpr std::string_view kBackgroundUnavailable =
    "PowerShell background execution is unavailable in this context";

// The input's "timeout" counts only as a non-negative integer of milliseconds (rounded up to seconds);
// otherwise the catalog's default, else 120 s. At most 600 s; 0 stays 0.
std::uint64_t effective_timeout_secs(const nlohmann::json& input,
                                     std::optional<std::uint64_t> catalog_default_secs);

// "description" when it holds a non-blank character, else the command.
std::string effective_description(const nlohmann::json& input, const std::string& command);

// Only JSON true.
bool wants_background(const nlohmann::json& input);

struct ShellRunRequest {
  std::string command;
  std::uint64_t timeout_secs = kDefaultShellTimeoutSecs;
  bool run_in_background = false;
  std::filesystem::path working_dir;
  platform::ResolvedPowerShell shell;
  managed_runtimes::SharedManagedRuntimeResolver resolver;  // null: the inherited PATH unchanged
  ShellCallIds ids;
  cancellation::CancellationHandle cancellation;  // null: the call cannot be cancelled
  // With both, a command still running after kAutoBackgroundAfter moves to the background (when its
  // timeout leaves time beyond that).
  shell::SharedBackgroundTaskServices background;
  std::optional<std::filesystem::path> conversation_dir;
  std::string description;
  // Where the command's processes may write; the default runs unconfined.
  ShellConfinement confinement;
};

inline constexpr std::chrono::seconds kAutoBackgroundAfter{10};

// Whether the 10-second move is armed for this request.
bool auto_background_armed(const ShellRunRequest& request);

struct ShellRunResult {
  std::string content;
  nlohmann::json data;  // command, edition, exit_code, reader_aborted, semantic_message, shell_path,
                        // stdout_stderr, stream_timed_out, truncated
  // The whole output, when `content` shows only its head and the call has a conversation folder.
  std::shared_ptr<const SavedOutputFile> saved_output;
};

struct StartedShell {
  std::shared_ptr<platform::Child> child;  // detached when dropped: only a timeout or a stop kills it
  platform::PipeReader out, err;
};

// Starts the shell as the foreground run does, background or not, and hands the running process over.
async::Task<Result<StartedShell>> start_powershell_process(ShellRunRequest request);

// The error's message is the text the model is told (an execution failure of the tool).
async::Task<Result<ShellRunResult>> run_powershell_foreground(ShellRunRequest request);

}  // namespace tarvo::runtime::tools::builtin
