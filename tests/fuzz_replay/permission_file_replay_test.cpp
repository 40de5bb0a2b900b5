// Replays the corpus and crashes of the "permission_file" fuzz target.
#define LLVMFuzzerTestOneInput fuzz_permission_file_entry
#include "../../fuzz/targets/permission_file.cpp"
#undef LLVMFuzzerTestOneInput

#include "fuzz_replay/fuzz_replay.h"

TARVO_FUZZ_REPLAY_TEST(PermissionFile, "permission_file", fuzz_permission_file_entry)
