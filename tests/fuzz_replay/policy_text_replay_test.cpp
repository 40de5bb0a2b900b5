// Replays the corpus and crashes of the "policy_text" fuzz target.
#define LLVMFuzzerTestOneInput fuzz_policy_text_entry
#include "../../fuzz/targets/policy_text.cpp"
#undef LLVMFuzzerTestOneInput

#include "fuzz_replay/fuzz_replay.h"

TARVO_FUZZ_REPLAY_TEST(PolicyText, "policy_text", fuzz_policy_text_entry)
