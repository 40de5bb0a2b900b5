// Replays the corpus and crashes of the "mcp_messages" fuzz target.
#define LLVMFuzzerTestOneInput fuzz_mcp_messages_entry
#include "../../fuzz/targets/mcp_messages.cpp"
#undef LLVMFuzzerTestOneInput

#include "fuzz_replay/fuzz_replay.h"

TARVO_FUZZ_REPLAY_TEST(McpMessagesReplay, "mcp_messages", fuzz_mcp_messages_entry)
