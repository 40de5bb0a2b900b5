#pragma once
// The desktop program's host.

namespace tarvo::desktop {

// Runs the desktop host; returns the process exit status.
int desktop_run();

}  // namespace tarvo::desktop
