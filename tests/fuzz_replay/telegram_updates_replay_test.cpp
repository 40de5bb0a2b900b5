// Replays the corpus and crashes of the "telegram_updates" fuzz target.
#define LLVMFuzzerTestOneInput fuzz_telegram_updates_entry
#include "../../fuzz/targets/telegram_updates.cpp"
#undef LLVMFuzzerTestOneInput

#include "fuzz_replay/fuzz_replay.h"

TARVO_FUZZ_REPLAY_TEST(TelegramUpdatesReplay, "telegram_updates", fuzz_telegram_updates_entry)
