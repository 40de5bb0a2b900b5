// Replays the corpus and crashes of the "wecom_frames" fuzz target.
#define LLVMFuzzerTestOneInput fuzz_wecom_frames_entry
#include "../../fuzz/targets/wecom_frames.cpp"
#undef LLVMFuzzerTestOneInput

#include "fuzz_replay/fuzz_replay.h"

TARVO_FUZZ_REPLAY_TEST(WecomFramesReplay, "wecom_frames", fuzz_wecom_frames_entry)
