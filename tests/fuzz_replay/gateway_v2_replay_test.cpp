// Replays the corpus and crashes of the "gateway_v2" fuzz target.
#define LLVMFuzzerTestOneInput fuzz_gateway_v2_entry
#include "../../fuzz/targets/gateway_v2.cpp"
#undef LLVMFuzzerTestOneInput

#include "fuzz_replay/fuzz_replay.h"

TARVO_FUZZ_REPLAY_TEST(GatewayV2, "gateway_v2", fuzz_gateway_v2_entry)
