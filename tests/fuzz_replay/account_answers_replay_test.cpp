// Replays the corpus and crashes of the "account_answers" fuzz target.
#define LLVMFuzzerTestOneInput fuzz_account_answers_entry
#include "../../fuzz/targets/account_answers.cpp"
#undef LLVMFuzzerTestOneInput

#include "fuzz_replay/fuzz_replay.h"

TARVO_FUZZ_REPLAY_TEST(AccountAnswersReplay, "account_answers", fuzz_account_answers_entry)
