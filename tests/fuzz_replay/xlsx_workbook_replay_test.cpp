// Replays the corpus and crashes of the "xlsx_workbook" fuzz target.
#define LLVMFuzzerTestOneInput fuzz_xlsx_workbook_entry
#include "../../fuzz/targets/xlsx_workbook.cpp"
#undef LLVMFuzzerTestOneInput

#include "fuzz_replay/fuzz_replay.h"

TARVO_FUZZ_REPLAY_TEST(XlsxWorkbookReplay, "xlsx_workbook", fuzz_xlsx_workbook_entry)
