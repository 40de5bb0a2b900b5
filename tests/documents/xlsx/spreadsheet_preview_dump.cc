// Prints the styles document the preview service answers for a workbook: the built document's, or, when
// the build fails, the fallback's with the build's error text. Keys in byte order, one line.
//   spreadsheet_preview_dump book.xlsx
#include <cstdio>

#include "common/json.h"
#include "documents/spreadsheet_preview.h"

int main(int argc, char** argv) {
  using namespace tarvo::documents;
  if (argc != 2) {
    std::fprintf(stderr, "usage: spreadsheet_preview_dump <file.xlsx>\n");
    return 2;
  }
  auto built = build_spreadsheet_preview(argv[1]);
  const SpreadsheetStylesPreview styles =
      built ? assemble_styles_preview(*built)
            : assemble_fallback_styles_preview(built.error().message(), argv[1]);
  std::printf("%s\n", tarvo::to_json_text(styles_preview_json(styles)).c_str());
  return 0;
}
