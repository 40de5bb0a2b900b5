// Replays the corpus and crashes of the "updater_package" fuzz target.
#define LLVMFuzzerTestOneInput fuzz_updater_package_entry
#include "../../fuzz/targets/updater_package.cpp"
#undef LLVMFuzzerTestOneInput

#include "fuzz_replay/fuzz_replay.h"

TARVO_FUZZ_REPLAY_TEST(UpdaterPackageReplay, "updater_package", fuzz_updater_package_entry)
