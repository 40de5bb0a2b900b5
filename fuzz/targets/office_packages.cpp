// The check every Office package passes before it is copied, converted or parsed, on any bytes taken as a
// .docx, .pptx and .xlsx file: it accepts or refuses with the user's text and never crashes; a refusal is
// never empty.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string_view>

#include "documents/office_package.h"
#include "scratch_dir.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const tarvo::fuzz::ScratchDir scratch("fuzz-office-packages");
  std::filesystem::create_directories(scratch.path());
  for (const std::string_view kind : {"docx", "pptx", "xlsx"}) {
    const auto file = scratch.path() / ("input." + std::string(kind));
    std::ofstream(file, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data),
                                                                  static_cast<std::streamsize>(size));
    auto checked = tarvo::documents::validate_office_package(file, kind);
    if (!checked && checked.error().message().empty()) std::abort();
  }
  return 0;
}
