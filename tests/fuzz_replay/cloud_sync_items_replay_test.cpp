// Replays the corpus and crashes of the "cloud_sync_items" fuzz target.
#define LLVMFuzzerTestOneInput fuzz_cloud_sync_items_entry
#include "../../fuzz/targets/cloud_sync_items.cpp"
#undef LLVMFuzzerTestOneInput

#include "fuzz_replay/fuzz_replay.h"

TARVO_FUZZ_REPLAY_TEST(CloudSyncItemsReplay, "cloud_sync_items", fuzz_cloud_sync_items_entry)
