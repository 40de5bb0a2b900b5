// The workbook style readers on any bytes: the static styles of a styles part, the theme's slot colours and
// a range list all answer (a list, or an error for the styles) and never crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "documents/xlsx/styles.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvo::documents::xlsx;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const ThemeColors theme = read_theme_colors(bytes);
  for (const auto& slot : theme)
    if (slot && !normalize_color(*slot)) std::abort();
  (void)read_static_styles(bytes, theme);
  for (const auto& range : read_range_list(bytes))
    if (range.first_row > range.last_row || range.first_column > range.last_column) std::abort();
  return 0;
}
