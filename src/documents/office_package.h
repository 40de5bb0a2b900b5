#pragma once
// The cheap check of an Office package before it is copied, converted or parsed: a readable zip within
// the entry-count and expanded-size limits, every entry's header readable, and the parts that make it a
// document of its kind present. Only the directory and the local headers are read; nothing is inflated.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tarvo::documents {

inline constexpr std::uint64_t kOfficeEntryLimit = 10000;
inline constexpr std::uint64_t kOfficeExpandedLimit = 524288000;

// `extension` is "docx", "xlsx" or "pptx" in lower case; blocking. The error is the text shown to the user.
Status validate_office_package(const std::filesystem::path& document, std::string_view extension);

// The first bytes of a file (at most `limit`); empty when it cannot be read. Blocking.
std::string read_file_head(const std::filesystem::path& file, std::size_t limit);

// A password-protected Office document is no zip but a compound file holding its encrypted package: the
// compound file's signature at the start and the "EncryptedPackage" stream named in its directory (which
// may sit anywhere in the file, so a compound file is read through). Blocking.
bool is_encrypted_office_file(const std::filesystem::path& file);

// A PDF begins with "%PDF-" within its first 1024 bytes (some writers put a few bytes before it).
bool has_pdf_header(std::string_view head);

}  // namespace tarvo::documents
