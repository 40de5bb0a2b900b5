#pragma once
// Stopping a shell command together with everything it started, because those processes may hold the
// output pipes open.
#include <chrono>
#include <memory>

#include "common/async/task_fwd.h"
#include "common/result.h"
#include "platform/process.h"

namespace tarvo::runtime::tools::builtin {

inline constexpr std::chrono::milliseconds kTreeKillWait{2000};

// Kills the tree of a child that has not been reaped yet, then waits for the child at most 2 s on the
// blocking pool. Nothing is reported: the caller goes on to collect the output either way.
async::Task<void> kill_process_tree(std::shared_ptr<platform::Child> child);

// Waits for the child to end without holding a thread: on its pidfd (readable once it has ended), else by
// looking again every 10 ms. Reaps it.
async::Task<Result<platform::ExitStatus>> wait_for_exit(std::shared_ptr<platform::Child> child);

}  // namespace tarvo::runtime::tools::builtin
