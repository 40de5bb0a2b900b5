#include "platform/memory.h"

#include <sys/mman.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/test_home.h"

namespace tarvo::platform {
namespace {

using WorkingSet = tarvo::testing::FreshHomeTest;

constexpr std::size_t kPages = 32;

// The resident kB of the mapping that starts at `at`, from /proc/self/smaps.
long resident_kb(const void* at) {
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool found = false;
  while (std::getline(smaps, line)) {
    std::uintptr_t from = 0, to = 0;
    if (std::sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR " ", &from, &to) == 2 && line.find(' ') < 40) {
      found = from == reinterpret_cast<std::uintptr_t>(at);
      continue;
    }
    long kb = 0;
    if (found && std::sscanf(line.c_str(), "Rss: %ld kB", &kb) == 1) return kb;
  }
  return -1;
}

// A read-only file mapping lets its pages go and reads the same bytes after; a private copy that a write
// made (as relocated data made read-only again holds) is kept with what was written.
TEST_F(WorkingSet, TrimReleasesCleanFilePagesAndKeepsPrivateCopies) {
  const long page = ::sysconf(_SC_PAGESIZE);
  const std::size_t size = kPages * static_cast<std::size_t>(page);
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 23);
  const auto path = root() / "mapped.bin";
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  FILE* file = std::fopen(path.c_str(), "rb");
  ASSERT_NE(file, nullptr);
  const int fd = ::fileno(file);
  void* clean = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  void* copied = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
  std::fclose(file);
  ASSERT_NE(clean, MAP_FAILED);
  ASSERT_NE(copied, MAP_FAILED);
  for (std::size_t p = 0; p < kPages; ++p) static_cast<char*>(copied)[p * page] = 'Z';
  ASSERT_EQ(::mprotect(copied, size, PROT_READ), 0);
  EXPECT_EQ(std::memcmp(clean, bytes.data(), size), 0);
  ASSERT_GT(resident_kb(clean), 0);

  trim_working_set();

  EXPECT_EQ(resident_kb(clean), 0) << "the clean pages go";
  EXPECT_EQ(std::memcmp(clean, bytes.data(), size), 0) << "and come back as they were";
  std::string expected = bytes;
  for (std::size_t p = 0; p < kPages; ++p) expected[p * page] = 'Z';
  EXPECT_EQ(std::memcmp(copied, expected.data(), size), 0) << "written pages keep what was written";
  ::munmap(clean, size);
  ::munmap(copied, size);
}

}  // namespace
}  // namespace tarvo::platform
