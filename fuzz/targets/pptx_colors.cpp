// The PowerPoint rewrite of any bytes, taken once as one DrawingML part and once as a whole package: it
// succeeds or fails with a message, and a part without colour markup comes out of the colour pass
// byte for byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "documents/pptx_color.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto colors = tarvo::documents::rewrite_color_elements(bytes);
  if (colors) {
    const bool marked = bytes.find("prstClr") != std::string_view::npos ||
                        bytes.find("scrgbClr") != std::string_view::npos ||
                        bytes.find("hslClr") != std::string_view::npos;
    if (!marked && *colors != bytes) std::abort();
    (void)tarvo::documents::inherit_default_run_properties(*colors);
  }
  (void)tarvo::documents::normalize_pptx_colors(bytes);
  return 0;
}
