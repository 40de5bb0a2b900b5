// Replays the corpus and crashes of the "cf_formula" fuzz target.
#define LLVMFuzzerTestOneInput fuzz_cf_formula_entry
#include "../../fuzz/targets/cf_formula.cpp"
#undef LLVMFuzzerTestOneInput

#include "fuzz_replay/fuzz_replay.h"

TARVO_FUZZ_REPLAY_TEST(CfFormulaReplay, "cf_formula", fuzz_cf_formula_entry)
