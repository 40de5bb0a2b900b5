// Replays the corpus and crashes of the "base64" fuzz target.
#define LLVMFuzzerTestOneInput fuzz_base64_entry
#include "../../fuzz/targets/base64.cpp"
#undef LLVMFuzzerTestOneInput

#include "fuzz_replay/fuzz_replay.h"

TARVO_FUZZ_REPLAY_TEST(Base64, "base64", fuzz_base64_entry)
