#pragma once
// The console program's host: start-up and the standalone web API.

namespace tarvo {

// Runs the console host; returns the process exit status.
int web_api_main();

}  // namespace tarvo
