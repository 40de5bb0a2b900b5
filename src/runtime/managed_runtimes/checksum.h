#pragma once
// SHA-256 verification of a fetched runtime archive.
#include <filesystem>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace tarvo::runtime::managed_runtimes {

bool is_sha256_hex(std::string_view text);
// Lower-case hex digest of the file, read 8192 bytes at a time; the error is "checksum io error: ...".
tl::expected<std::string, std::string> sha256_file_hex(const std::filesystem::path& path);
// Empty on success; otherwise the verification's message ("checksum mismatch: expected E, got d").
tl::expected<void, std::string> verify_sha256(const std::filesystem::path& path, std::string_view expected);

}  // namespace tarvo::runtime::managed_runtimes
