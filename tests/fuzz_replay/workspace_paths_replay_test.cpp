// Replays the corpus and crashes of the "workspace_paths" fuzz target.
#define LLVMFuzzerTestOneInput fuzz_workspace_paths_entry
#include "../../fuzz/targets/workspace_paths.cpp"
#undef LLVMFuzzerTestOneInput

#include "fuzz_replay/fuzz_replay.h"

TARVO_FUZZ_REPLAY_TEST(WorkspacePaths, "workspace_paths", fuzz_workspace_paths_entry)
