// Replays the corpus and crashes of the "global_skills_zip" fuzz target.
#define LLVMFuzzerTestOneInput fuzz_global_skills_zip_entry
#include "../../fuzz/targets/global_skills_zip.cpp"
#undef LLVMFuzzerTestOneInput

#include "fuzz_replay/fuzz_replay.h"

TARVO_FUZZ_REPLAY_TEST(GlobalSkillsZipReplay, "global_skills_zip", fuzz_global_skills_zip_entry)
