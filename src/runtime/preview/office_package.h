#pragma once
// The cheap check of an Office package before it is copied, converted or parsed: a readable zip within
// the entry-count and expanded-size limits, every entry's header readable, and the parts that make it a
// document of its kind present. Only the directory and the local headers are read; nothing is inflated.
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "common/result.h"

namespace tarvo::runtime::preview {

inline constexpr std::uint64_t kOfficeEntryLimit = 10000;
inline constexpr std::uint64_t kOfficeExpandedLimit = 524288000;

// `extension` is "docx", "xlsx" or "pptx" in lower case; blocking. The error is the text shown to the user.
Status validate_office_package(const std::filesystem::path& document, std::string_view extension);

}  // namespace tarvo::runtime::preview
