// Replays the corpus and crashes of the "feishu_frames" fuzz target.
#define LLVMFuzzerTestOneInput fuzz_feishu_frames_entry
#include "../../fuzz/targets/feishu_frames.cpp"
#undef LLVMFuzzerTestOneInput

#include "fuzz_replay/fuzz_replay.h"

TARVO_FUZZ_REPLAY_TEST(FeishuFramesReplay, "feishu_frames", fuzz_feishu_frames_entry)
