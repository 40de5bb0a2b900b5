// tarvo-pwsh-standin: runs the shell tool's scripts with bash on a machine without PowerShell.
#include "platform/powershell_host.h"

int main(int argc, char** argv) { return tarvo::platform::run_powershell_standin(argc, argv); }
