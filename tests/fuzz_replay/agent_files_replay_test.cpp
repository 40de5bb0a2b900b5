// Replays the corpus and crashes of the "agent_files" fuzz target.
#define LLVMFuzzerTestOneInput fuzz_agent_files_entry
#include "../../fuzz/targets/agent_files.cpp"
#undef LLVMFuzzerTestOneInput

#include "fuzz_replay/fuzz_replay.h"

TARVO_FUZZ_REPLAY_TEST(AgentFiles, "agent_files", fuzz_agent_files_entry)
