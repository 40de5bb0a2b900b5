#pragma once
// The modes background shell tasks were started in. A task keeps the confinement of the mode it started
// under, so once its conversation, or any conversation on a folder the task writes, runs in a stricter mode
// (one that lets commands write less), the task ends before that mode's first tool call runs, and the
// model of the task's conversation hears why in the task's notification. Otherwise the stricter call could
// write a script where the laxer task would run it.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"
#include "runtime/cancellation/cancellation.h"
#include "runtime/run/permission_mode.h"

namespace tarvo::runtime::tools::shell {

// Held by the task's watcher while the task runs; dropping it forgets the task. `reach`: the folders the
// task writes (its workspace among them). `child` is killed at once when the task is ended (its watcher
// then reports it).
std::shared_ptr<void> note_background_shell_mode(std::string task_id, std::string conversation_id,
                                                 run::PermissionMode mode, std::vector<std::filesystem::path> reach,
                                                 cancellation::CancellationHandle handle,
                                                 std::weak_ptr<platform::Child> child);

// Ends the running background shells started under a laxer mode than `mode` of the conversation and of
// every other conversation whose task writes one of the call's folders `call_reach` (or a folder holding
// one, or one inside one); answers their task ids.
std::vector<std::string> end_background_shells_laxer_than(std::string_view conversation_id, run::PermissionMode mode,
                                                          const std::vector<std::filesystem::path>& call_reach = {});

// Whether another conversation than this one has a running task laxer than `mode`: only then are the
// call's folders worth working out (file system work) for the call above.
bool other_background_shells_laxer_than(std::string_view conversation_id, run::PermissionMode mode);

// For a task ended that way: what the model is told.
std::optional<std::string> background_shell_mode_end_text(std::string_view task_id);

}  // namespace tarvo::runtime::tools::shell
