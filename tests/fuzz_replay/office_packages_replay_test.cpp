// Replays the corpus and crashes of the "office_packages" fuzz target.
#define LLVMFuzzerTestOneInput fuzz_office_packages_entry
#include "../../fuzz/targets/office_packages.cpp"
#undef LLVMFuzzerTestOneInput

#include "fuzz_replay/fuzz_replay.h"

TARVO_FUZZ_REPLAY_TEST(OfficePackagesReplay, "office_packages", fuzz_office_packages_entry)
