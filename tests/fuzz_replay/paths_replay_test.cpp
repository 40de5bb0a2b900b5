// Replays the corpus and crashes of the "paths" fuzz target.
#define LLVMFuzzerTestOneInput fuzz_paths_entry
#include "../../fuzz/targets/paths.cpp"
#undef LLVMFuzzerTestOneInput

#include "fuzz_replay/fuzz_replay.h"

TARVO_FUZZ_REPLAY_TEST(Paths, "paths", fuzz_paths_entry)
