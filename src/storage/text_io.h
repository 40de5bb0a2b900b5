#pragma once
// Reading a whole text file: UTF-8 required, one leading byte-order mark dropped.
#include <filesystem>
#include <string>

#include "common/result.h"

namespace tarvo::storage {

Result<std::string> read_text_file(const std::filesystem::path& file);

// Reads all bytes of a file.
Result<std::string> read_file_bytes(const std::filesystem::path& file);

// The same, and whether the bytes are UTF-8, checked piece by piece as they arrive (while they are still
// in the cache) instead of in a second pass over a large file.
struct FileBytes {
  std::string bytes;
  bool utf8 = false;
};
Result<FileBytes> read_file_bytes_checking_utf8(const std::filesystem::path& file);

}  // namespace tarvo::storage
