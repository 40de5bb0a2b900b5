#pragma once
// A program's end for the process's runtime (Runtime::global()).

namespace tarvo::async {

// Stops and joins the process's runtime, if one was made, before the program's statics are destroyed, so
// that no handler of a stream or turn still running reaches a registry that exit has freed. What was still
// queued is dropped, as at a kill. Idempotent; called by the program's main thread, never by its own.
void stop_global_runtime();

}  // namespace tarvo::async
