// Replays the corpus and crashes of the "agenda_records" fuzz target.
#define LLVMFuzzerTestOneInput fuzz_agenda_records_entry
#include "../../fuzz/targets/agenda_records.cpp"
#undef LLVMFuzzerTestOneInput

#include "fuzz_replay/fuzz_replay.h"

TARVO_FUZZ_REPLAY_TEST(AgendaRecords, "agenda_records", fuzz_agenda_records_entry)
