#include "desktop_host/desktop_run.h"

#include <cstdio>

#include "host_start.h"
#include "logging.h"

namespace tarvo::desktop {

int desktop_run() {
  if (!start_host_logging_or_report("desktop")) return 1;
  TLOG_INFO("app_lib::desktop", "[desktop] the desktop application is not part of this build");
  std::fprintf(stderr, "[desktop] the desktop application is not part of this build\n");
  log::flush_logs();
  return 1;
}

}  // namespace tarvo::desktop
