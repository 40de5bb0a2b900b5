#pragma once
// Stopping a shell command together with everything it started, because those processes may hold the
// output pipes open.
#include <chrono>
#include <memory>

#include "common/async/task.h"
#include "platform/process.h"

namespace tarvo::runtime::tools::builtin {

inline constexpr std::chrono::milliseconds kTreeKillWait{2000};

// Kills the tree of a child that has not been reaped yet, then waits for the child at most 2 s on the
// blocking pool. Nothing is reported: the caller goes on to collect the output either way.
async::Task<void> kill_process_tree(std::shared_ptr<platform::Child> child);

}  // namespace tarvo::runtime::tools::builtin
