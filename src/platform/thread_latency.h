#pragma once
// A hint to the scheduler for the few threads that others wait on: woken by a packet or a post, they run
// for a moment and sleep again (the transfer engine's thread, the lane that writes the event sockets).
namespace tarvo::platform {

// Asks the scheduler to treat the calling thread as one that runs in short bursts. On Linux it requests a
// short time slice for it (sched_setattr's runtime of an ordinary thread, allowed without privileges):
// the kernel's scheduler then gives it an earlier deadline, so that a woken thread is more often let onto
// a busy CPU before the task running there has used its whole slice (on a loaded machine that queue is
// where a woken thread's milliseconds go). A hint, not a guarantee: it weighs against other programs' fair
// share as before.
// Elsewhere, and where the kernel does not know the request, nothing changes. Never fails.
void prefer_short_time_slices();

}  // namespace tarvo::platform
