// Replays the corpus and crashes of the "telemetry_redaction" fuzz target.
#define LLVMFuzzerTestOneInput fuzz_telemetry_redaction_entry
#include "../../fuzz/targets/telemetry_redaction.cpp"
#undef LLVMFuzzerTestOneInput

#include "fuzz_replay/fuzz_replay.h"

TARVO_FUZZ_REPLAY_TEST(TelemetryRedaction, "telemetry_redaction", fuzz_telemetry_redaction_entry)
