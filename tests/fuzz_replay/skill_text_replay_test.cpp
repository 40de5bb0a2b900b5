// Replays the corpus and crashes of the "skill_text" fuzz target.
#define LLVMFuzzerTestOneInput fuzz_skill_text_entry
#include "../../fuzz/targets/skill_text.cpp"
#undef LLVMFuzzerTestOneInput

#include "fuzz_replay/fuzz_replay.h"

TARVO_FUZZ_REPLAY_TEST(SkillText, "skill_text", fuzz_skill_text_entry)
