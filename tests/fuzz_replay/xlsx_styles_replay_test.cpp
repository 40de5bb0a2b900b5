// Replays the corpus and crashes of the "xlsx_styles" fuzz target.
#define LLVMFuzzerTestOneInput fuzz_xlsx_styles_entry
#include "../../fuzz/targets/xlsx_styles.cpp"
#undef LLVMFuzzerTestOneInput

#include "fuzz_replay/fuzz_replay.h"

TARVO_FUZZ_REPLAY_TEST(XlsxStylesReplay, "xlsx_styles", fuzz_xlsx_styles_entry)
