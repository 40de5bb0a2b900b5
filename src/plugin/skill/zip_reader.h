#pragma once
// Reading a zip archive from disk: minizip reads the container (the end record, the central directory in
// its order, each local header, checked against the central directory), and hands over each entry's
// stored name with its length, so a NUL inside a name stays visible. An entry's data comes from minizip
// as the stored bytes and is inflated here with zlib, so that data running past the declared size is
// seen (and never written), and the checksum is checked against the central directory.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/result.h"

namespace tarvo::plugin::skill {

struct ZipEntry {
  std::string name;  // the stored bytes, as many as the stored length says
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint32_t crc = 0;
  std::uint16_t method = 0;
  std::uint16_t flags = 0;
  std::uint8_t made_by_host = 0;  // 3: Unix, whose mode bits are the upper half of the external attributes
  std::uint32_t external_attributes = 0;

  bool is_unix_symlink() const;
};

// How an entry's data ended, once read returned 0.
enum class ZipDataEnd { complete, size_mismatch, checksum_mismatch };

class ZipReader {
 public:
  // Errors: the file system's own error (with its code) when the file cannot be opened; "not a zip
  // archive" when its end record or central directory cannot be read.
  static Result<std::unique_ptr<ZipReader>> open(const std::filesystem::path& path);

  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;
  ~ZipReader();

  std::uint64_t entry_count() const { return count_; }

  // The next entry in central-directory order; called at most entry_count() times. Error: "damaged
  // central directory" (the minizip code as its cause).
  Result<ZipEntry> next();

  // The entry stored under exactly `name` (bytes compared, case-sensitive), made the current one as `next`
  // would; none when no entry has that name. The first lookup builds an index of every name once (the
  // first entry of a name wins). A reader is either walked with `next` or searched with `find`, not both.
  // Errors as `next`.
  Result<std::optional<ZipEntry>> find(std::string_view name);

  // Opens the data of the entry `next` (or `find`) gave last. Errors: "encrypted entries are not supported",
  // "unsupported compression method <n>" (stored and deflate are read), "local header missing or
  // disagreeing with the central directory".
  Status open_data();

  // Up to out.size() bytes of the entry's content; 0 at its end. Never more than the declared size in
  // all: the data stops there, and data that would go on shows in end(). Errors: "read archive data",
  // "deflate data ends early", "deflate data damaged" (zlib's text as the cause).
  Result<std::size_t> read(std::span<char> out);

  // After read returned 0: whether the content matched the declared size and then the checksum.
  ZipDataEnd end() const;

 private:
  struct Source;
  struct Data;
  ZipReader() = default;
  Result<std::size_t> produce(char* out, std::size_t n);
  Result<std::size_t> refill();
  Result<ZipEntry> read_current();
  Status build_index();

  std::unique_ptr<Source> source_;
  void* zip_ = nullptr;  // unzFile
  std::uint64_t count_ = 0;
  std::uint64_t index_ = 0;
  ZipEntry current_;
  std::vector<char> name_buffer_;
  std::unique_ptr<Data> data_;
  struct Position {
    std::uint64_t directory_offset = 0;
    std::uint64_t entry_number = 0;
  };
  std::optional<std::unordered_map<std::string, Position>> by_name_;
};

}  // namespace tarvo::plugin::skill
