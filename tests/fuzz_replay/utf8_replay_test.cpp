// Replays the corpus and crashes of the "utf8" fuzz target.
#define LLVMFuzzerTestOneInput fuzz_utf8_entry
#include "../../fuzz/targets/utf8.cpp"
#undef LLVMFuzzerTestOneInput

#include "fuzz_replay/fuzz_replay.h"

TARVO_FUZZ_REPLAY_TEST(Utf8, "utf8", fuzz_utf8_entry)
