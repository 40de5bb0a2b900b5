// Replays the corpus and crashes of the "image_task_response" fuzz target.
#define LLVMFuzzerTestOneInput fuzz_image_task_response_entry
#include "../../fuzz/targets/image_task_response.cpp"
#undef LLVMFuzzerTestOneInput

#include "fuzz_replay/fuzz_replay.h"

TARVO_FUZZ_REPLAY_TEST(ImageTaskResponse, "image_task_response", fuzz_image_task_response_entry)
