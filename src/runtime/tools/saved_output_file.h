#pragma once
// The whole output of a call whose answer shows only its head: a file the tool filled while the command
// ran, handed on with the result so that the round's artifact holds everything the command printed, not
// the answer's first 512 KiB. The file goes when the last holder lets go of it, whoever that is.
#include <cstdint>
#include <filesystem>

namespace tarvo::runtime::tools {

// The most a saved output file holds; past it the command's output is no longer kept.
inline constexpr std::uint64_t kSavedOutputCap = 64ull * 1024 * 1024;

class SavedOutputFile {
 public:
  SavedOutputFile(std::filesystem::path path, std::uint64_t bytes, std::uint64_t total_bytes)
      : path_(std::move(path)), bytes_(bytes), total_bytes_(total_bytes) {}
  ~SavedOutputFile();
  SavedOutputFile(const SavedOutputFile&) = delete;
  SavedOutputFile& operator=(const SavedOutputFile&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::uint64_t bytes() const { return bytes_; }              // what the file holds
  std::uint64_t total_bytes() const { return total_bytes_; }  // what the command printed
  bool capped() const { return total_bytes_ > bytes_; }       // it went on past kSavedOutputCap

 private:
  std::filesystem::path path_;
  std::uint64_t bytes_;
  std::uint64_t total_bytes_;
};

}  // namespace tarvo::runtime::tools
