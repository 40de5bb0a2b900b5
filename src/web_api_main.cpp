#include "web_api_main.h"

#include <cstdio>

#include "host_start.h"
#include "logging.h"
#include "web_api/web_api_bootstrap.h"

namespace tarvo {

int web_api_main() {
  if (!start_host_logging_or_report("web-api")) return 1;
  const auto state = web_api::web_api_bootstrap();
  TLOG_INFO("app_lib::web_api", "[web-api] starting: the web API server is not part of this build");
  std::fprintf(stderr, "[web-api] failed to start: the web API server is not part of this build\n");
  log::flush_logs();
  return 1;
}

}  // namespace tarvo
