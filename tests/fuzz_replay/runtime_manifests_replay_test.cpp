// Replays the corpus and crashes of the "runtime_manifests" fuzz target.
#define LLVMFuzzerTestOneInput fuzz_runtime_manifests_entry
#include "../../fuzz/targets/runtime_manifests.cpp"
#undef LLVMFuzzerTestOneInput

#include "fuzz_replay/fuzz_replay.h"

TARVO_FUZZ_REPLAY_TEST(RuntimeManifestsReplay, "runtime_manifests", fuzz_runtime_manifests_entry)
