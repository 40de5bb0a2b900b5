// Replays the corpus and crashes of the "dingtalk_stream" fuzz target.
#define LLVMFuzzerTestOneInput fuzz_dingtalk_stream_entry
#include "../../fuzz/targets/dingtalk_stream.cpp"
#undef LLVMFuzzerTestOneInput

#include "fuzz_replay/fuzz_replay.h"

TARVO_FUZZ_REPLAY_TEST(DingtalkStreamReplay, "dingtalk_stream", fuzz_dingtalk_stream_entry)
