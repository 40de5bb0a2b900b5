// The exported entry of the PDF renderer module (see pdf_renderer_module.h). No exception leaves it: the
// caller is another image's code.
#include "pdf_renderer/pdf_preview_renderer.h"

extern "C" __attribute__((visibility("default"))) int tarvo_pdf_renderer_main() noexcept {
  try {
    return tarvo::pdf_renderer::run_pdf_preview_renderer();
  } catch (...) {
    return 1;
  }
}
