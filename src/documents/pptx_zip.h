#pragma once
// A zip archive in memory for the PowerPoint rewrite: entries read in central-directory order, copied
// raw into a new archive (stored bytes and entry metadata unchanged), or inflated and written anew.
// Inflating counts the bytes: data that runs past or stops short of the declared size, or fails its
// checksum, is a read error, so no lying header makes a read exceed its limit.
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tarvo::documents {

struct PptxZipEntry {
  std::string name;  // as stored
  std::uint64_t uncompressed_size = 0;
  bool is_directory() const { return !name.empty() && (name.back() == '/' || name.back() == '\\'); }
};

class PptxZipReader {
 public:
  // Error: "not a zip archive" when no end record and central directory can be read.
  static Result<std::unique_ptr<PptxZipReader>> open(std::string_view bytes);
  PptxZipReader(const PptxZipReader&) = delete;
  PptxZipReader& operator=(const PptxZipReader&) = delete;
  ~PptxZipReader();

  std::uint64_t entry_count() const { return count_; }
  // The next entry; called at most entry_count() times.
  Result<PptxZipEntry> next();
  // The content of the entry `next` gave last, inflated and checked against its declared size and checksum.
  Result<std::string> read_content();

 private:
  friend class PptxZipWriter;
  struct Source;
  PptxZipReader() = default;
  Result<std::string> read_stored(std::string* local_extra);

  std::unique_ptr<Source> source_;
  void* zip_ = nullptr;  // unzFile
  std::uint64_t count_ = 0;
  std::uint64_t index_ = 0;
};

class PptxZipWriter {
 public:
  // `capacity` sizes the buffer up front; `now` is the modification time of every entry written anew.
  PptxZipWriter(std::size_t capacity, std::time_t now);
  PptxZipWriter(const PptxZipWriter&) = delete;
  PptxZipWriter& operator=(const PptxZipWriter&) = delete;
  ~PptxZipWriter();

  Status add_directory(const std::string& name);
  // The entry `reader.next()` gave last, its stored bytes and metadata unchanged.
  Status copy_raw(PptxZipReader& reader);
  // A new deflated entry (default level) in two steps, as the errors of each are told apart.
  Status start_entry(const std::string& name);
  Status write_entry(std::string_view content);
  // The archive without a comment.
  Result<std::string> finish();

 private:
  struct Sink;
  Status open_new(const std::string& name, int method, std::uint64_t size);
  std::unique_ptr<Sink> sink_;
  void* zip_ = nullptr;  // zipFile
  std::time_t now_;
};

}  // namespace tarvo::documents
