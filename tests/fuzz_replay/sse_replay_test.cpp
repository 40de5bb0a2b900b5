// Replays the corpus and crashes of the "sse" fuzz target.
#define LLVMFuzzerTestOneInput fuzz_sse_entry
#include "../../fuzz/targets/sse.cpp"
#undef LLVMFuzzerTestOneInput

#include "fuzz_replay/fuzz_replay.h"

TARVO_FUZZ_REPLAY_TEST(Sse, "sse", fuzz_sse_entry)
