#pragma once
// Replays a fuzz target's seed corpus and every crashing input found (fuzz/corpora/<name>,
// fuzz/crashes/<name>) through the target's own entry, so a fault once found stays fixed.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "tarvo_build_paths.h"

namespace tarvo::fuzz_replay {

using Entry = int (*)(const std::uint8_t*, std::size_t);

// Runs every input; answers how many ran (a crash ends the test program, which fails the test).
inline std::size_t replay(const std::string& name, Entry entry) {
  std::size_t ran = 0;
  for (const char* kind : {"corpora", "crashes"}) {
    const std::filesystem::path dir = std::filesystem::path(TARVO_SOURCE_DIR) / "fuzz" / kind / name;
    std::error_code ec;
    std::vector<std::filesystem::path> files;
    for (auto it = std::filesystem::directory_iterator(dir, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
      if (it->is_regular_file() && it->path().filename() != ".gitkeep") files.push_back(it->path());
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
      SCOPED_TRACE(file.string());
      std::ifstream in(file, std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(entry(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), 0);
      ++ran;
    }
  }
  return ran;
}

}  // namespace tarvo::fuzz_replay

// One replay test per target: the target's source is compiled here with its entry renamed.
#define TARVO_FUZZ_REPLAY_TEST(Suite, name, entry)                                         \
  TEST(FuzzReplay, Suite) {                                                                \
    EXPECT_GT(tarvo::fuzz_replay::replay(name, &entry), 0u) << "no seed inputs for " name; \
  }
