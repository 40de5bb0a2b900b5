// Replays the corpus and crashes of the "whatsapp_events" fuzz target.
#define LLVMFuzzerTestOneInput fuzz_whatsapp_events_entry
#include "../../fuzz/targets/whatsapp_events.cpp"
#undef LLVMFuzzerTestOneInput

#include "fuzz_replay/fuzz_replay.h"

TARVO_FUZZ_REPLAY_TEST(WhatsappEventsReplay, "whatsapp_events", fuzz_whatsapp_events_entry)
