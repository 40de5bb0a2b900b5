// Replays the corpus and crashes of the "chat_mentions" fuzz target.
#define LLVMFuzzerTestOneInput fuzz_chat_mentions_entry
#include "../../fuzz/targets/chat_mentions.cpp"
#undef LLVMFuzzerTestOneInput

#include "fuzz_replay/fuzz_replay.h"

TARVO_FUZZ_REPLAY_TEST(ChatMentions, "chat_mentions", fuzz_chat_mentions_entry)
