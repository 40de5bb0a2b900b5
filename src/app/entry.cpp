#include "app/entry.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>

#include "common/async/runtime.h"
#include "common/async/runtime_end.h"
#include "storage/message_writes_end.h"

#include "common/async/block_on.h"
#include "logging/logging.h"
#include "pdf_renderer/pdf_renderer_module.h"
#include "platform/descriptor_limit.h"
#include "platform/memory.h"
#include "documents/office_converter.h"
#include "web_api/channels/connector_restore.h"
#include "web_api/http/loopback_server.h"
#include "web_api/server_background_tasks.h"
#include "app/web_api_main.h"

namespace tarvo::app {

namespace {

// A helper's answer must reach the parent in full: an answer that could not be flushed is a failure.
int finish_helper(int status) {
  bool flushed = std::fflush(stdout) == 0;
  return status == 0 && flushed ? 0 : 1;
}

// Check builds: a blocking helper called on an I/O thread is logged as an error. With
// TARVO_ABORT_ON_BLOCKING_CALL=1 (the tests start the programs so) the program also stops there, with the
// report on its standard error, so the test that started it fails instead of passing over the call.
void report_blocking_calls() {
#if !defined(NDEBUG)
  const char* abort_env = std::getenv("TARVO_ABORT_ON_BLOCKING_CALL");
  const bool stop_there = abort_env != nullptr && std::string_view(abort_env) == "1";
  async::Runtime::set_default_blocking_call_report([stop_there](const std::string& report) {
    TLOG_ERROR("app_lib::io_thread", "[io-thread] {}", report);
    if (!stop_there) return;
    (void)logging::flush_logs(std::chrono::seconds(2));
    fmt::print(stderr, "{}\n", report);
    std::fflush(stderr);
    std::abort();
  });
#endif
}

// The desktop window's web API: the save-as registry the window's command and the server's routes share.
Result<desktop_host::SetupEnvironment::StartedServer> start_desktop_web_api(
    async::Executor runtime, std::optional<std::filesystem::path> web_root) {
  auto grants = std::make_shared<web_api::SavePathGrants>();
  web_api::WebRouterHooks hooks;
  hooks.restore_connectors = web_api::start_connector_restore_job;
  hooks.spawn_background_tasks = web_api::spawn_server_background_tasks;
  auto started = async::block_on(
      runtime, web_api::start_desktop_loopback_server(std::move(web_root), grants, std::move(hooks)));
  if (!started) return fail(started.error());
  return desktop_host::SetupEnvironment::StartedServer{{started->base_url, started->web_url}, grants};
}

}  // namespace

int dispatch_main(int argc, char** argv, HostKind host, DesktopHost desktop_host) {
  platform::limit_allocator_arenas();
  platform::raise_descriptor_limit();
  if (argc >= 2 && argv[1] != nullptr) {
    if (std::strcmp(argv[1], kPdfRendererFlag) == 0) return finish_helper(pdf_renderer::run_pdf_preview_renderer_mode());
    if (std::strcmp(argv[1], kOfficeConverterFlag) == 0) {
      return finish_helper(documents::run_office_preview_converter());
    }
  }
  report_blocking_calls();  // before the first runtime starts its threads
  if (host != HostKind::desktop || desktop_host == nullptr) return web_api_main();
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
  const int status = desktop_host(args, start_desktop_web_api);
  async::stop_global_runtime();  // the server's work ends before the statics it reaches go
  (void)storage::finish_message_writes();
  return status;
}

}  // namespace tarvo::app
