// Replays the corpus and crashes of the "results_page" fuzz target.
#define LLVMFuzzerTestOneInput fuzz_results_page_entry
#include "../../fuzz/targets/results_page.cpp"
#undef LLVMFuzzerTestOneInput

#include "fuzz_replay/fuzz_replay.h"

TARVO_FUZZ_REPLAY_TEST(ResultsPage, "results_page", fuzz_results_page_entry)
