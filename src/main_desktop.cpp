// The desktop program: helper modes by the first argument, otherwise the desktop host.
#include "app/entry.h"

int main(int argc, char** argv) {
  return tarvo::app::dispatch_main(argc, argv, tarvo::app::HostKind::desktop, &tarvo::desktop_host::desktop_run);
}
