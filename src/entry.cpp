#include "entry.h"

#include <cstdio>
#include <string_view>

#include "pdf_preview_renderer.h"

namespace tarvo {

int dispatch_main(int argc, char** argv, HostKind host) {
  (void)host;
  if (argc >= 2) {
    std::string_view first = argv[1];
    if (first == kPdfRendererFlag) {
      int rc = run_pdf_preview_renderer();
      std::fflush(stdout);
      return rc;
    }
    if (first == kOfficeConverterFlag) {
      std::fflush(stdout);
      return 1;
    }
  }
  return 1;
}

}  // namespace tarvo
