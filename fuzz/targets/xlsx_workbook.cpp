// The whole workbook reader on any bytes taken as a .xlsx file: the reader and the extension parser answer
// a workbook or an error and never crash, and a workbook keeps no cell past the rows and columns asked for.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string_view>

#include "documents/xlsx/extensions.h"
#include "documents/xlsx/xlsx_reader.h"
#include "scratch_dir.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvo::documents::xlsx;
  static const tarvo::fuzz::ScratchDir scratch("fuzz-xlsx-workbook");
  std::filesystem::create_directories(scratch.path());
  const auto file = scratch.path() / "input.xlsx";
  std::ofstream(file, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data),
                                                                static_cast<std::streamsize>(size));
  if (auto workbook = read_xlsx_workbook(file, 200, 50)) {
    for (const auto& sheet : workbook->sheets)
      for (const auto& cell : sheet.cells)
        if (cell.row > 200 || cell.column > 50) std::abort();
  }
  (void)parse_xlsx_extensions(file);
  return 0;
}
