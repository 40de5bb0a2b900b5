// Skill package extraction of any bytes into a reserved folder: it succeeds or fails with an error, and
// nothing is written outside that folder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "plugin/skill/global_zip.h"
#include "scratch_dir.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const tarvo::fuzz::ScratchDir scratch("tarvo-fuzz-global-zip");
  const fs::path& base = scratch.path();
  fs::remove_all(base);
  fs::create_directories(base);
  const fs::path archive = base / "package.zip";
  {
    std::ofstream out(archive, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  (void)tarvo::plugin::skill::extract_global_skills_zip(archive, base / "out" / "prepared");
  for (const auto& entry : fs::directory_iterator(base))
    if (entry.path().filename() != "package.zip" && entry.path().filename() != "out") std::abort();
  for (const auto& entry : fs::directory_iterator(base / "out"))
    if (entry.path().filename() != "prepared") std::abort();
  return 0;
}
