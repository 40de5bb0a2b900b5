// Prints what the extension parser reads from a workbook as one JSON object (keys in byte order), or the
// error that ended the parse on stderr with status 1:
//   xlsx_extensions_dump book.xlsx
#include <cstdio>

#include "common/json.h"
#include "documents/xlsx/extensions_json.h"

int main(int argc, char** argv) {
  using namespace tarvo::documents::xlsx;
  if (argc != 2) {
    std::fprintf(stderr, "usage: xlsx_extensions_dump <file.xlsx>\n");
    return 2;
  }
  auto extensions = parse_xlsx_extensions(argv[1]);
  if (!extensions) {
    std::fprintf(stderr, "%s\n", extensions.error().message().c_str());
    return 1;
  }
  std::printf("%s\n", tarvo::to_json_text(xlsx_extensions_json(*extensions)).c_str());
  return 0;
}
