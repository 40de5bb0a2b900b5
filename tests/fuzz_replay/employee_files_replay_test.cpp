// Replays the corpus and crashes of the "employee_files" fuzz target.
#define LLVMFuzzerTestOneInput fuzz_employee_files_entry
#include "../../fuzz/targets/employee_files.cpp"
#undef LLVMFuzzerTestOneInput

#include "fuzz_replay/fuzz_replay.h"

TARVO_FUZZ_REPLAY_TEST(EmployeeFiles, "employee_files", fuzz_employee_files_entry)
