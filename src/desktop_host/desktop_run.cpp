#include "desktop_host/desktop_run.h"

#include <cstdio>

#include "host_start.h"
#include "logging.h"

namespace tarvo::desktop {

int desktop_run() {
  if (auto started = start_host_logging(); !started) {
    std::fprintf(stderr, "[desktop] failed to start: %s\n", started.error().full_text().c_str());
    return 1;
  }
  TLOG_INFO("app_lib::desktop", "[desktop] the desktop application is not part of this build");
  std::fprintf(stderr, "[desktop] the desktop application is not part of this build\n");
  log::flush_logs();
  return 1;
}

}  // namespace tarvo::desktop
