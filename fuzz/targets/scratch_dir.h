#pragma once
// A fuzz target's scratch folder in the temporary directory, named after the target and this process, and
// removed when the process ends: a run of the replay tests or of the fuzzer leaves nothing behind.
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace tarvo::fuzz {

class ScratchDir {
 public:
  explicit ScratchDir(const std::string& name)
      : path_(std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()))) {}
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace tarvo::fuzz
