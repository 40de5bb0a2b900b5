// The JSON-lines readers on damaged files: the bytes are written as a log, read as records and as stored
// messages; one more append must then be read back whatever the damage was.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "storage/file_store/jsonl.h"
#include "storage/file_store/stored_message.h"
#include "scratch_dir.h"

namespace fs = std::filesystem;
namespace fsx = tarvo::storage::file_store;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const tarvo::fuzz::ScratchDir scratch("tarvo-fuzz-jsonl");
  const fs::path& dir = scratch.path();
  fs::create_directories(dir);
  const fs::path file = dir / "messages.jsonl";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  std::size_t before = 0;
  const bool readable =
      static_cast<bool>(fsx::for_each_marked_line(file, [&](std::string_view) { ++before; }));
  (void)fsx::read_jsonl_messages(file);
  if (!fsx::append_marked_line(file, R"({"fuzz":"tail"})")) std::abort();
  if (readable) {
    std::string last;
    std::size_t after = 0;
    if (!fsx::for_each_marked_line(file, [&](std::string_view json) {
          ++after;
          last = json;
        }))
      std::abort();
    // The acknowledged append is the last record, and no earlier record was lost to it.
    if (last != R"({"fuzz":"tail"})" || after != before + 1) std::abort();
  }
  return 0;
}
