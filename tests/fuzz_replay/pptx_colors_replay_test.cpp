// Replays the corpus and crashes of the "pptx_colors" fuzz target.
#define LLVMFuzzerTestOneInput fuzz_pptx_colors_entry
#include "../../fuzz/targets/pptx_colors.cpp"
#undef LLVMFuzzerTestOneInput

#include "fuzz_replay/fuzz_replay.h"

TARVO_FUZZ_REPLAY_TEST(PptxColorsReplay, "pptx_colors", fuzz_pptx_colors_entry)
