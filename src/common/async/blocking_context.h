#pragma once
// What the blocking pool carries from the thread that posts work onto the thread that runs it. The pool's
// threads serve every caller in turn, so anything a thread holds for the work it does (whose work it is, for
// the log) would otherwise be whatever the pool thread last had, or nothing. A layer above sets the carrier
// once; run_blocking and post_blocking go through it.
#include <functional>

namespace tarvo::async {

// Takes the work as posted, on the posting thread, and returns the work to run on the pool's thread.
using BlockingCarrier = std::function<void()> (*)(std::function<void()> work);

// Sets the process's carrier (nullptr for none). Set before work is posted; later calls replace it.
void set_blocking_carrier(BlockingCarrier carrier);

}  // namespace tarvo::async
