// Replays the corpus and crashes of the "workplace_directory" fuzz target.
#define LLVMFuzzerTestOneInput fuzz_workplace_directory_entry
#include "../../fuzz/targets/workplace_directory.cpp"
#undef LLVMFuzzerTestOneInput

#include "fuzz_replay/fuzz_replay.h"

TARVO_FUZZ_REPLAY_TEST(WorkplaceDirectory, "workplace_directory", fuzz_workplace_directory_entry)
