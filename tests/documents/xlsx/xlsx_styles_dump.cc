// Prints the static style of every cell format of a styles part, one compact JSON line each, given the
// theme's 12 slot colours (comma-separated, empty for an unset slot):
//   xlsx_styles_dump xl/styles.xml
//   ",,#44546A,#E7E6E6,#4472C4,#ED7D31,#A5A5A5,#FFC000,#5B9BD5,#70AD47,#0563C1,#954F72"
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "common/json.h"
#include "documents/xlsx/styles.h"

int main(int argc, char** argv) {
  using namespace tarvo::documents::xlsx;
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: xlsx_styles_dump <styles.xml> [<12 comma-separated slot colours>]\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  const std::string xml((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ThemeColors theme{};
  if (argc == 3) {
    const std::string slots = argv[2];
    std::size_t start = 0;
    for (std::size_t i = 0; i < theme.size() && start <= slots.size(); ++i) {
      const std::size_t comma = slots.find(',', start);
      const std::string piece =
          slots.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      theme[i] = normalize_color(piece);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  auto styles = read_static_styles(xml, theme);
  if (!styles) {
    std::fprintf(stderr, "%s\n", styles.error().message().c_str());
    return 1;
  }
  for (const auto& style : *styles) std::printf("%s\n", tarvo::to_json_text(cell_style_json(style)).c_str());
  return 0;
}
