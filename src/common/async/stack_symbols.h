#pragma once
// Names the frames of a stack taken with backtrace(3), for the stall detector's reports. Functions come from
// the program's debug information where it has some (so a function the optimiser inlined into its caller
// still shows, as its own line), else from its symbol tables (local symbols included), else from the
// dynamic symbols; internal to the runtime.
#include <string>

namespace tarvo::async::detail {

// One line a function, innermost first, each "  #<n> <function> at <file>:<line>" or, without debug
// information, "  #<n> <symbol>+0x<offset> (<object>)". `first_is_exact`: frames[0] is the address of the
// interrupted instruction (a frame under a signal handler), not a return address.
std::string describe_frames(void* const* frames, int count, bool first_is_exact);

}  // namespace tarvo::async::detail
