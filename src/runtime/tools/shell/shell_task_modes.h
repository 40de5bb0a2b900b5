#pragma once
// The modes background shell tasks were started in. A task keeps the confinement of the mode it started
// under, so once its conversation runs in a stricter mode (one that lets commands write less), the task
// ends before that mode's first tool call runs, and the model hears why in the task's notification.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"
#include "runtime/cancellation/cancellation.h"
#include "runtime/run/permission_mode.h"

namespace tarvo::runtime::tools::shell {

// Held by the task's watcher while the task runs; dropping it forgets the task.
// `child` is killed at once when the task is ended (its watcher then reports it).
std::shared_ptr<void> note_background_shell_mode(std::string task_id, std::string conversation_id,
                                                 run::PermissionMode mode, cancellation::CancellationHandle handle,
                                                 std::weak_ptr<platform::Child> child);

// Ends the conversation's running background shells started under a laxer mode than `mode`; answers
// their task ids.
std::vector<std::string> end_background_shells_laxer_than(std::string_view conversation_id, run::PermissionMode mode);

// For a task ended that way: what the model is told.
std::optional<std::string> background_shell_mode_end_text(std::string_view task_id);

}  // namespace tarvo::runtime::tools::shell
