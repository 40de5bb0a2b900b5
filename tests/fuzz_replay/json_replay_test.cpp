// Replays the corpus and crashes of the "json" fuzz target.
#define LLVMFuzzerTestOneInput fuzz_json_entry
#include "../../fuzz/targets/json.cpp"
#undef LLVMFuzzerTestOneInput

#include "fuzz_replay/fuzz_replay.h"

TARVO_FUZZ_REPLAY_TEST(Json, "json", fuzz_json_entry)
