// Replays the corpus and crashes of the "chat_png" fuzz target.
#define LLVMFuzzerTestOneInput fuzz_chat_png_entry
#include "../../fuzz/targets/chat_png.cpp"
#undef LLVMFuzzerTestOneInput

#include "fuzz_replay/fuzz_replay.h"

TARVO_FUZZ_REPLAY_TEST(ChatPng, "chat_png", fuzz_chat_png_entry)
