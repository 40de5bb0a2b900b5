#include "entry.h"

#include <cstdio>
#include <string_view>

namespace tarvo {

int dispatch_main(int argc, char** argv, HostKind host) {
  (void)host;
  if (argc >= 2) {
    std::string_view first = argv[1];
    if (first == kPdfRendererFlag || first == kOfficeConverterFlag) {
      std::fflush(stdout);
      return 1;
    }
  }
  return 1;
}

}  // namespace tarvo
