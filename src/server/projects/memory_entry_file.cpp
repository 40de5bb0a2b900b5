/*
 * Reads the front matter of memory files and computes their hashes. The header reader and the
 * id-less hash share the line splitter but find the front matter differently: the reader tolerates
 * leading whitespace, while the hash wants the opening marker at the first byte. File hashing goes
 * through a descriptor in chunks, so large files are never held in memory whole.
 */
#include "server/projects/memory_entry_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "common/sha256.h"
#include "common/unicode.h"
#include "platform/files.h"
#include "runtime/memory/project_memory.h"
#include "storage/text_io.h"

namespace tarvo::server::projects {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kHashBufferBytes = 8 * 1024 * 1024;

}  // namespace

// The views point into `text`, which must outlive them. A final newline yields a last empty line
// and empty text yields one empty line: "a\r\nb\n" gives "a", "b" and "".
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    pos = end + 1;
  }
  return lines;
}

namespace {

std::string read_failure(const fs::path& path) {
  return "Failed to read project memory '" + unicode::to_valid_utf8_lossy(path.string()) + "'";
}

// Strips whole runs of either quote from both ends without pairing them, so a value made only of
// quotes becomes empty.
std::string_view strip_quotes(std::string_view v) {
  while (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '"' || v.back() == '\'')) v.remove_suffix(1);
  return v;
}

}  // namespace

// The search for the closing marker starts after the opening one and needs a newline on both
// sides. "---\nname: x\n---\nbody" gives "name: x" and "body", but an empty block, or a closing
// marker at the very end without a newline, gives nothing.
std::optional<std::pair<std::string_view, std::string_view>> split_front_matter(std::string_view text) {
  const std::string_view rest = unicode::trim_start(text);
  if (rest.size() < 4 || !rest.starts_with("---\n")) return std::nullopt;
  const std::size_t close = rest.find("\n---\n", 4);
  if (close == std::string_view::npos) return std::nullopt;
  return std::pair{rest.substr(4, close - 4), rest.substr(close + 5)};
}

Result<std::optional<ProjectMemoryHeader>> read_project_memory_header(const fs::path& path) {
  auto bytes = storage::read_file_bytes(path);
  if (!bytes) {
    // A missing file is an empty result, the same as a file without a usable header; other read
    // failures are errors.
    if (bytes.error().os_code() == ENOENT) return std::optional<ProjectMemoryHeader>();
    return fail(bytes.error().context(read_failure(path)));
  }
  if (!unicode::is_valid_utf8(*bytes))
    return fail(Error("stream did not contain valid UTF-8").context(read_failure(path)));
  auto parts = split_front_matter(*bytes);
  if (!parts) return std::optional<ProjectMemoryHeader>();
  std::optional<std::string> id, name;
  for (std::string_view line : split_lines(parts->first)) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = unicode::trim(line.substr(0, colon));
    const std::string_view value = unicode::trim(line.substr(colon + 1));
    // The first valid id wins, whereas a repeated name overwrites the earlier one.
    if (key == "id" && !id && runtime::memory::is_valid_memory_id(value)) id = std::string(value);
    if (key == "name") name = std::string(strip_quotes(value));
  }
  if (!name || name->empty()) return std::optional<ProjectMemoryHeader>();
  // Without a valid id line, the id is derived from the path.
  return std::optional<ProjectMemoryHeader>(
      ProjectMemoryHeader{id.value_or(runtime::memory::derived_memory_id(path)), std::move(*name)});
}

Result<std::string> read_project_memory_file(const fs::path& path) {
  auto text = storage::read_text_file(path);
  if (!text) return fail(text.error().context(read_failure(path)));
  return text;
}

Result<std::string> sha256_file_hex(const fs::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(platform::os_error(errno));
  struct stat st {};
  // The size only tunes the buffer. If fstat fails, hashing goes on with the full-size one.
  const std::optional<std::uint64_t> size =
      ::fstat(fd, &st) == 0 && st.st_size >= 0 ? std::optional<std::uint64_t>(st.st_size) : std::nullopt;
  // The result is kept until the descriptor is closed, so a failed read does not leak it.
  auto hash = sha256_fd_hex(fd, size);
  ::close(fd);
  return hash;
}

Result<std::string> sha256_fd_hex(int fd, std::optional<std::uint64_t> size) {
  // Chunks of up to 8 MiB, but no larger buffer than the file needs: scans hash thousands of small files,
  // and a zeroed 8 MiB buffer each time cost more than the hashing.
  std::size_t chunk = kHashBufferBytes;
  // The extra byte keeps the buffer non-empty for an empty file, since a zero-length read would
  // look like the end of the file. A file that grows meanwhile is still read to its end, in more
  // rounds.
  if (size) chunk = static_cast<std::size_t>(std::min<std::uint64_t>(kHashBufferBytes, *size + 1));
  const auto buffer = std::make_unique_for_overwrite<char[]>(chunk);
  Sha256 hasher;
  if (auto read = update_hash_from_fd(hasher, fd, std::span<char>(buffer.get(), chunk)); !read)
    return fail(read.error());
  return hasher.finish_hex();
}

// Reads from the descriptor's current offset and leaves it open for the caller. `buffer` must not
// be empty. After a failure the hash has already taken in part of the data.
Status update_hash_from_fd(Sha256& hash, int fd, std::span<char> buffer) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(platform::os_error(errno));
    }
    if (n == 0) return {};
    hash.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
}

// "---\nid: a\nname: b\n---\nx" hashes like the same text without its id line. Anything but
// exactly one id line, or no readable front matter, falls back to the hash of the unchanged bytes.
std::string memory_sha256_without_id(std::string_view bytes) {
  if (bytes.size() <= 3 || !bytes.starts_with("---\n")) return sha256_hex(bytes);
  const std::size_t close = bytes.find("\n---\n", 4);
  if (close == std::string_view::npos) return sha256_hex(bytes);
  const std::string_view front = bytes.substr(4, close - 4);
  if (!unicode::is_valid_utf8(front)) return sha256_hex(bytes);
  std::vector<std::string_view> kept;
  int id_lines = 0;
  for (std::string_view line : split_lines(front)) {
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && unicode::trim(line.substr(0, colon)) == "id") {
      ++id_lines;
      continue;
    }
    kept.push_back(line);
  }
  if (id_lines != 1) return sha256_hex(bytes);
  // Kept lines are joined with plain newlines, so carriage returns in the front matter vanish from
  // the hashed text when an id is removed.
  std::string text = "---\n";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) text += '\n';
    text += kept[i];
  }
  // Starts at the newline before the closing marker, which ends the last kept line; the body
  // follows byte for byte.
  text += bytes.substr(close);
  return sha256_hex(text);
}

Result<std::string> memory_file_sha256_without_id(const fs::path& path) {
  auto bytes = storage::read_file_bytes(path);
  if (!bytes) return fail(bytes.error());
  return memory_sha256_without_id(*bytes);
}

}  // namespace tarvo::server::projects
