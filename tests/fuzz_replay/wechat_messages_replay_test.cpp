// Replays the corpus and crashes of the "wechat_messages" fuzz target.
#define LLVMFuzzerTestOneInput fuzz_wechat_messages_entry
#include "../../fuzz/targets/wechat_messages.cpp"
#undef LLVMFuzzerTestOneInput

#include "fuzz_replay/fuzz_replay.h"

TARVO_FUZZ_REPLAY_TEST(WechatMessagesReplay, "wechat_messages", fuzz_wechat_messages_entry)
