#pragma once
// Reading one project memory entry file as cloud sync sees it: the front-matter block, its id and name, the
// content hash, and the hash that ignores the id line (so writing a missing id does not look like a change).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "common/sha256.h"

namespace tarvo::server::projects {

struct ProjectMemoryHeader {
  std::string id;
  std::string name;
};

// The lines of the text, cut at each line feed and a carriage return at a line's end dropped; the text after
// the last line feed (empty when it ends with one) is the last line.
std::vector<std::string_view> split_lines(std::string_view text);
// (front matter, body) when the text, after leading Unicode white space, opens with "---\n" and has a later
// "\n---\n"; a byte-order mark or "---\r\n" opens none.
std::optional<std::pair<std::string_view, std::string_view>> split_front_matter(std::string_view text);
// The first valid id (else the derived one) and the last non-empty name; none for a missing file, no front
// matter or no name; a read failure is "Failed to read project memory '<path>'".
Result<std::optional<ProjectMemoryHeader>> read_project_memory_header(const std::filesystem::path& path);
Result<std::string> read_project_memory_file(const std::filesystem::path& path);
// SHA-256 of the file streamed through one 8 MiB buffer, as lower-case hex.
Result<std::string> sha256_file_hex(const std::filesystem::path& path);
// The same over an open descriptor read to its end (left open); `size`, when known, bounds the buffer.
Result<std::string> sha256_fd_hex(int fd, std::optional<std::uint64_t> size);
// Feeds what is left of an open descriptor (left open) into the hash, read through the buffer.
Status update_hash_from_fd(Sha256& hash, int fd, std::span<char> buffer);
// SHA-256 of the text with its single id line left out; the whole bytes' hash otherwise.
std::string memory_sha256_without_id(std::string_view bytes);
Result<std::string> memory_file_sha256_without_id(const std::filesystem::path& path);

}  // namespace tarvo::server::projects
