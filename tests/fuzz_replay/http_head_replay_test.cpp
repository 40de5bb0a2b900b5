// Replays the corpus and crashes of the "http_head" fuzz target.
#define LLVMFuzzerTestOneInput fuzz_http_head_entry
#include "../../fuzz/targets/http_head.cpp"
#undef LLVMFuzzerTestOneInput

#include "fuzz_replay/fuzz_replay.h"

TARVO_FUZZ_REPLAY_TEST(HttpHead, "http_head", fuzz_http_head_entry)
