// Replays the corpus and crashes of the "item_download_road" fuzz target.
#define LLVMFuzzerTestOneInput fuzz_item_download_road_entry
#include "../../fuzz/targets/item_download_road.cpp"
#undef LLVMFuzzerTestOneInput

#include "fuzz_replay/fuzz_replay.h"

TARVO_FUZZ_REPLAY_TEST(ItemDownloadRoad, "item_download_road", fuzz_item_download_road_entry)
