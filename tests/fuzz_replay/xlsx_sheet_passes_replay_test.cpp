// Replays the corpus and crashes of the "xlsx_sheet_passes" fuzz target.
#define LLVMFuzzerTestOneInput fuzz_xlsx_sheet_passes_entry
#include "../../fuzz/targets/xlsx_sheet_passes.cpp"
#undef LLVMFuzzerTestOneInput

#include "fuzz_replay/fuzz_replay.h"

TARVO_FUZZ_REPLAY_TEST(XlsxSheetPassesReplay, "xlsx_sheet_passes", fuzz_xlsx_sheet_passes_entry)
