// Replays the corpus and crashes of the "cloud_storage_answers" fuzz target.
#define LLVMFuzzerTestOneInput fuzz_cloud_storage_answers_entry
#include "../../fuzz/targets/cloud_storage_answers.cpp"
#undef LLVMFuzzerTestOneInput

#include "fuzz_replay/fuzz_replay.h"

TARVO_FUZZ_REPLAY_TEST(CloudStorageAnswersReplay, "cloud_storage_answers", fuzz_cloud_storage_answers_entry)
