// Replays the corpus and crashes of the "jsonl" fuzz target.
#define LLVMFuzzerTestOneInput fuzz_jsonl_entry
#include "../../fuzz/targets/jsonl.cpp"
#undef LLVMFuzzerTestOneInput

#include "fuzz_replay/fuzz_replay.h"

TARVO_FUZZ_REPLAY_TEST(Jsonl, "jsonl", fuzz_jsonl_entry)
