#pragma once
// Reading a whole text file: UTF-8 required, one leading byte-order mark dropped.
#include <filesystem>
#include <optional>
#include <string>

#include "common/result.h"

namespace tarvo::storage {

Result<std::string> read_text_file(const std::filesystem::path& file);

// Reads all bytes of a file.
Result<std::string> read_file_bytes(const std::filesystem::path& file);
// The same for a caller that only tells a whole file from none: none when it cannot be opened or read.
std::optional<std::string> read_file_if_readable(const std::filesystem::path& file);

}  // namespace tarvo::storage
