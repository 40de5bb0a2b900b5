// The desktop program: helper modes by the first argument, otherwise the desktop host.
#include "entry.h"

int main(int argc, char** argv) {
  return tarvo::dispatch_main(argc, argv, tarvo::HostKind::desktop, &tarvo::desktop::desktop_run);
}
