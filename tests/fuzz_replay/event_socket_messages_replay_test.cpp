// Replays the corpus and crashes of the "event_socket_messages" fuzz target.
#define LLVMFuzzerTestOneInput fuzz_event_socket_messages_entry
#include "../../fuzz/targets/event_socket_messages.cpp"
#undef LLVMFuzzerTestOneInput

#include "fuzz_replay/fuzz_replay.h"

TARVO_FUZZ_REPLAY_TEST(EventSocketMessagesReplay, "event_socket_messages", fuzz_event_socket_messages_entry)
