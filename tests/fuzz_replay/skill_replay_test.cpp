// Replays the corpus and crashes of the "skill" fuzz target.
#define LLVMFuzzerTestOneInput fuzz_skill_entry
#include "../../fuzz/targets/skill.cpp"
#undef LLVMFuzzerTestOneInput

#include "fuzz_replay/fuzz_replay.h"

TARVO_FUZZ_REPLAY_TEST(Skill, "skill", fuzz_skill_entry)
