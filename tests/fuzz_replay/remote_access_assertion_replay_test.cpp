// Replays the corpus and crashes of the "remote_access_assertion" fuzz target.
#define LLVMFuzzerTestOneInput fuzz_remote_access_assertion_entry
#include "../../fuzz/targets/remote_access_assertion.cpp"
#undef LLVMFuzzerTestOneInput

#include "fuzz_replay/fuzz_replay.h"

TARVO_FUZZ_REPLAY_TEST(RemoteAccessAssertion, "remote_access_assertion", fuzz_remote_access_assertion_entry)
