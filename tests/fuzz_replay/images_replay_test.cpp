// Replays the corpus and crashes of the "images" fuzz target.
#define LLVMFuzzerTestOneInput fuzz_images_entry
#include "../../fuzz/targets/images.cpp"
#undef LLVMFuzzerTestOneInput

#include "fuzz_replay/fuzz_replay.h"

TARVO_FUZZ_REPLAY_TEST(ImagesReplay, "images", fuzz_images_entry)
