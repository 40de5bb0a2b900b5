#include "entry.h"

#include <cstdio>
#include <cstring>

#include "desktop_host/desktop_run.h"
#include "pdf_preview_renderer.h"
#include "platform/memory.h"
#include "runtime/preview/office_converter.h"
#include "web_api_main.h"

namespace tarvo {

namespace {

// A helper's answer must reach the parent in full: an answer that could not be flushed is a failure.
int finish_helper(int status) {
  bool flushed = std::fflush(stdout) == 0;
  return status == 0 && flushed ? 0 : 1;
}

}  // namespace

int dispatch_main(int argc, char** argv, HostKind host) {
  platform::limit_allocator_arenas();
  if (argc >= 2 && argv[1] != nullptr) {
    if (std::strcmp(argv[1], kPdfRendererFlag) == 0) return finish_helper(run_pdf_preview_renderer());
    if (std::strcmp(argv[1], kOfficeConverterFlag) == 0) {
      return finish_helper(runtime::preview::run_office_preview_converter());
    }
  }
  return host == HostKind::desktop ? desktop::desktop_run() : web_api_main();
}

}  // namespace tarvo
