// Replays the corpus and crashes of the "web_url" fuzz target.
#define LLVMFuzzerTestOneInput fuzz_web_url_entry
#include "../../fuzz/targets/web_url.cpp"
#undef LLVMFuzzerTestOneInput

#include "fuzz_replay/fuzz_replay.h"

TARVO_FUZZ_REPLAY_TEST(WebUrl, "web_url", fuzz_web_url_entry)
