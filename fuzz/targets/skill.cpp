// Skill archive extraction of any bytes into a temporary root, with the installation limits: it succeeds
// or fails with an error, and nothing is written outside the staging folder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "storage/path_confinement.h"
#include "storage/skill_package.h"
#include "scratch_dir.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const tarvo::fuzz::ScratchDir scratch("tarvo-fuzz-skill");
  const fs::path& base = scratch.path();
  fs::remove_all(base);
  fs::create_directories(base);
  const fs::path archive = base / "skill.zip";
  {
    std::ofstream out(archive, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  tarvo::storage::SkillArchiveLimits limits = tarvo::storage::kSkillArchiveLimits;
  limits.max_total_bytes = 64 << 20;  // keep one input cheap
  (void)tarvo::storage::extract_skill_archive(archive, limits, base / "staging");
  for (const auto& entry : fs::directory_iterator(base))
    if (entry.path().filename() != "skill.zip" && entry.path().filename() != "staging") std::abort();
  return 0;
}
