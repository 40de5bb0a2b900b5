#pragma once
// Reading a whole text file: UTF-8 required, one leading byte-order mark dropped.
#include <filesystem>
#include <string>

#include "common/result.h"

namespace tarvo::storage {

Result<std::string> read_text_file(const std::filesystem::path& file);

// Reads all bytes of a file.
Result<std::string> read_file_bytes(const std::filesystem::path& file);

}  // namespace tarvo::storage
