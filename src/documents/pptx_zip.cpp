/*
 * Reads and writes zip archives held wholly in memory, by giving minizip file callbacks that work
 * on a MemoryFile instead of a disk file. The reader walks the central directory with next;
 * read_content and the writer's copy_raw then act on the entry that walk stands on. Both fetch the
 * data in raw form through read_stored, so inflating, deflating and checksums are left to
 * libdeflate. A written entry is opened raw, filled with ready-made bytes and closed with its size
 * and checksum supplied by hand. finish closes the archive and hands over the buffer.
 */
#include "documents/pptx_zip.h"

#include <libdeflate.h>
#include <unzip.h>
#include <zip.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "plugin/skill/zip_file_functions.h"

namespace tarvo::documents {

namespace {

constexpr int kStored = 0;
constexpr int kDeflated = 8;
constexpr int kDefaultLevel = 6;  // the deflate default level
// The classic 32-bit size fields reserve 0xFFFFFFFF as the zip64 marker, so an entry of exactly
// that size already needs zip64.
constexpr std::uint64_t kZip64Threshold = 0xFFFFFFFFu;
constexpr std::uint16_t kFlagDataDescriptor = 0x0008;
constexpr std::uint16_t kFlagUtf8 = 0x0800;
// The high byte 3 names Unix as the host system, so that unpackers read a file mode from the upper
// half of the external attributes; the low byte 20 is format version 2.0.
constexpr unsigned long kMadeByUnix = (3u << 8) | 20u;

Error minizip_error(int code) { return Error(fmt::format("minizip error {}", code)); }

// The header keeps the handles as void* and so needs no minizip include; these two casts are the
// way back.
unzFile as_unz(void* zip) { return static_cast<unzFile>(zip); }
zipFile as_zip(void* zip) { return static_cast<zipFile>(zip); }

// An archive in memory as minizip's file functions see it: read from `view`, written into `growable`.
struct MemoryFile {
  // In a writer this follows `growable` and is set again after each write.
  std::string_view view;
  std::string* growable = nullptr;
  // May stand past the end after a seek.
  std::uint64_t pos = 0;

  // The "file name" given to minizip is the MemoryFile's own address, passed back here as the
  // stream. Nothing is allocated, so the MemoryFile must outlive the zip handle.
  static voidpf open(voidpf, const void* self, int) { return const_cast<void*>(self); }
  static uLong read(voidpf, voidpf stream, void* buf, uLong n) {
    auto* f = static_cast<MemoryFile*>(stream);
    // Guards the subtraction below, which would wrap for a position past the end. Near the end the
    // count comes out short: 10 bytes, position 8 and n = 4 give 2.
    if (f->pos >= f->view.size()) return 0;
    const auto take = static_cast<uLong>(std::min<std::uint64_t>(n, f->view.size() - f->pos));
    std::memcpy(buf, f->view.data() + f->pos, take);
    f->pos += take;
    return take;
  }
  // Appends at the end, or overwrites in place when minizip goes back to fill in a header. With 12
  // bytes present, a write of 4 at position 10 grows the buffer to 14, replacing two bytes and
  // adding two.
  static uLong write(voidpf, voidpf stream, const void* buf, uLong n) {
    auto* f = static_cast<MemoryFile*>(stream);
    // Without a buffer the archive was opened for reading; zero bytes written tells minizip that
    // the write failed.
    if (!f->growable) return 0;
    const auto at = static_cast<std::size_t>(f->pos);
    std::string& out = *f->growable;
    if (at == out.size()) {
      out.append(static_cast<const char*>(buf), n);
    } else {
      if (at + n > out.size()) out.resize(at + n);
      std::memcpy(out.data() + at, buf, n);
    }
    // Growing may have moved the buffer, and seek measures the end by view.size(), so the view
    // must be renewed before the next call.
    f->view = *f->growable;
    f->pos += n;
    return n;
  }
  static ZPOS64_T tell(voidpf, voidpf stream) { return static_cast<MemoryFile*>(stream)->pos; }
  // A target past the end is accepted: a read there gives nothing, and a write fills the gap with
  // zeros through resize.
  static long seek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
    auto* f = static_cast<MemoryFile*>(stream);
    const auto base = plugin::skill::zlib_seek_base(origin, f->pos, f->view.size());
    if (!base) return -1;
    // minizip moves back by passing a negative offset as its unsigned type: the sum wraps to the place.
    f->pos = *base + offset;
    return 0;
  }
  // Nothing to release: the memory belongs to Source, Sink or the caller.
  static int close(voidpf, voidpf) { return 0; }
  static int test_error(voidpf, voidpf) { return 0; }
};

}  // namespace

// ---- reading ----

struct PptxZipReader::Source {
  // minizip holds a pointer to this member while the handle is open, which is why Source lives on
  // the heap and is never moved.
  MemoryFile file;
  // Allocated at the first deflated entry, then reused for later ones.
  libdeflate_decompressor* inflater = nullptr;

  ~Source() {
    if (inflater) libdeflate_free_decompressor(inflater);
  }
};

// The body runs before source_ is destroyed, so the callbacks still have their MemoryFile while
// minizip closes.
PptxZipReader::~PptxZipReader() {
  if (zip_) {
    (void)unzCloseCurrentFile(as_unz(zip_));
    unzClose(as_unz(zip_));
  }
}

// The bytes are viewed, not copied: the caller must keep them alive and unchanged as long as the
// reader exists.
Result<std::unique_ptr<PptxZipReader>> PptxZipReader::open(std::string_view bytes) {
  std::unique_ptr<PptxZipReader> reader(new PptxZipReader());
  reader->source_ = std::make_unique<Source>();
  reader->source_->file.view = bytes;
  zlib_filefunc64_def functions = plugin::skill::zlib_file_functions<MemoryFile>();
  unzFile zip = unzOpen2_64(&reader->source_->file, &functions);
  if (!zip) return fail("not a zip archive");
  // Set before the next check, so that the destructor closes the handle if that check fails.
  reader->zip_ = zip;
  unz_global_info64 info{};
  if (unzGetGlobalInfo64(zip, &info) != UNZ_OK) return fail("not a zip archive");
  reader->count_ = info.number_entry;
  return reader;
}

// Closes whatever entry a previous read left open, then moves on by one. With two entries the
// first call goes to the first, the second to the next, and a third fails at the count check.
Result<PptxZipEntry> PptxZipReader::next() {
  unzFile zip = as_unz(zip_);
  (void)unzCloseCurrentFile(zip);
  if (index_ >= count_) return fail("no more entries");
  const int moved = index_ == 0 ? unzGoToFirstFile(zip) : unzGoToNextFile(zip);
  if (moved != UNZ_OK) return fail(minizip_error(moved).context("damaged central directory"));
  ++index_;
  unz_file_info64 info{};
  // Asks for the sizes only; the second call then fills a name buffer of the right length, plus
  // one byte for the terminator.
  int rc = unzGetCurrentFileInfo64(zip, &info, nullptr, 0, nullptr, 0, nullptr, 0);
  if (rc != UNZ_OK) return fail(minizip_error(rc).context("damaged central directory"));
  std::vector<char> name(info.size_filename + 1);
  rc = unzGetCurrentFileInfo64(zip, &info, name.data(), static_cast<uLong>(name.size()), nullptr, 0, nullptr,
                               0);
  if (rc != UNZ_OK) return fail(minizip_error(rc).context("damaged central directory"));
  PptxZipEntry entry;
  // Assigned by length, so a zero byte inside the name does not cut it short.
  entry.name.assign(name.data(), info.size_filename);
  entry.uncompressed_size = info.uncompressed_size;
  return entry;
}

// Gives the current entry's data as it lies in the archive, still compressed, and on request the
// extra field of its local header. The entry stays open on return; the next call of next or
// read_stored closes it.
Result<std::string> PptxZipReader::read_stored(std::string* local_extra) {
  unzFile zip = as_unz(zip_);
  (void)unzCloseCurrentFile(zip);
  int method = 0;
  int level = 0;
  // The final 1 asks for raw data, so unzReadCurrentFile below counts compressed bytes.
  const int rc = unzOpenCurrentFile2(zip, &method, &level, 1);
  if (rc == UNZ_BADZIPFILE) return fail("local header missing or disagreeing with the central directory");
  if (rc != UNZ_OK) return fail(minizip_error(rc));
  if (local_extra) {
    // With a null buffer the call returns the length of the field, which sizes the string for the
    // second call.
    const int extra = unzGetLocalExtrafield(zip, nullptr, 0);
    if (extra < 0) return fail(minizip_error(extra).context("local extra field"));
    local_extra->resize(static_cast<std::size_t>(extra));
    if (extra > 0 && unzGetLocalExtrafield(zip, local_extra->data(), static_cast<unsigned>(extra)) != extra)
      return fail("local extra field");
  }
  unz_file_info64 info{};
  if (unzGetCurrentFileInfo64(zip, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK)
    return fail("damaged central directory");
  // Checked before the allocation below, so a false size cannot ask for more memory than the
  // archive itself takes.
  if (info.compressed_size > source_->file.view.size()) return fail("entry data runs past the archive");
  std::string stored(static_cast<std::size_t>(info.compressed_size), '\0');
  std::size_t done = 0;
  while (done < stored.size()) {
    // minizip returns the count as an int, so a piece is held to 1 GiB; 2.5 GiB take at least
    // three reads.
    const auto chunk = static_cast<unsigned>(std::min<std::size_t>(stored.size() - done, 1u << 30));
    const int got = unzReadCurrentFile(zip, stored.data() + done, chunk);
    if (got < 0) return fail(minizip_error(got).context("read archive data"));
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  if (done != stored.size()) return fail("entry data ends before its stored size");
  return stored;
}

// The output buffer is sized from the declared size, so a caller with a limit has to check
// uncompressed_size from next before calling this.
Result<std::string> PptxZipReader::read_content() {
  unz_file_info64 info{};
  if (unzGetCurrentFileInfo64(as_unz(zip_), &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK)
    return fail("damaged central directory");
  // Bit 0 of the flags marks an encrypted entry.
  if (info.flag & 0x0001) return fail("encrypted entries are not supported");
  if (info.compression_method != kStored && info.compression_method != kDeflated)
    return fail(fmt::format("unsupported compression method {}", info.compression_method));
  if (info.uncompressed_size > std::numeric_limits<std::size_t>::max() / 2) return fail("entry too large");
  auto stored = read_stored(nullptr);
  if (!stored) return fail(stored.error());
  const auto declared = static_cast<std::size_t>(info.uncompressed_size);
  std::string content;
  if (info.compression_method == kStored) {
    if (stored->size() != declared) return fail("data size differs from the declared size");
    content = std::move(*stored);
  } else {
    if (!source_->inflater) source_->inflater = libdeflate_alloc_decompressor();
    if (!source_->inflater) return fail("cannot allocate the inflater");
    content.resize(declared);
    std::size_t produced = 0;
    // Passing `produced` makes a short result count as success, so it is compared afterwards. With
    // 100 bytes declared, a stream of 120 ends in INSUFFICIENT_SPACE, while one of 80 succeeds and
    // is refused by the comparison.
    const auto rc = libdeflate_deflate_decompress_ex(source_->inflater, stored->data(), stored->size(),
                                                     content.data(), content.size(), nullptr, &produced);
    if (rc == LIBDEFLATE_INSUFFICIENT_SPACE) return fail("data runs past the declared size");
    if (rc != LIBDEFLATE_SUCCESS) return fail("deflate data damaged");
    if (produced != declared) return fail("data stops short of the declared size");
  }
  const std::uint32_t crc = libdeflate_crc32(0, content.data(), content.size());
  if (crc != static_cast<std::uint32_t>(info.crc)) return fail("checksum mismatch");
  return content;
}

// ---- writing ----

struct PptxZipWriter::Sink {
  // Must be declared before `file`, whose initializer takes its address.
  std::string buffer;
  MemoryFile file{{}, &buffer};
  libdeflate_compressor* deflater = nullptr;

  ~Sink() {
    if (deflater) libdeflate_free_compressor(deflater);
  }
};

// If minizip cannot open the archive, zip_ stays null, which open_new, copy_raw and finish report
// as a closed writer.
PptxZipWriter::PptxZipWriter(std::size_t capacity, std::time_t now)
    : sink_(std::make_unique<Sink>()), now_(now) {
  sink_->buffer.reserve(capacity);
  zlib_filefunc64_def functions = plugin::skill::zlib_file_functions<MemoryFile>();
  zip_ = zipOpen2_64(&sink_->file, APPEND_STATUS_CREATE, nullptr, &functions);
}

// Applies only when finish was not called: the handle is freed and the unfinished buffer goes with
// sink_.
PptxZipWriter::~PptxZipWriter() {
  if (zip_) zipClose(as_zip(zip_), nullptr);
}

// Opens an entry with fresh metadata for data that is already compressed. Callers must write that
// data and then close the entry raw with the true size and checksum.
Status PptxZipWriter::open_new(const std::string& name, int method, std::uint64_t size) {
  if (!zip_) return fail("archive writer is closed");
  zip_fileinfo info{};
  std::tm utc{};
  // UTC keeps the stored time independent of the machine's time zone.
  gmtime_r(&now_, &utc);
  info.tmz_date.tm_sec = static_cast<uInt>(utc.tm_sec);
  info.tmz_date.tm_min = static_cast<uInt>(utc.tm_min);
  info.tmz_date.tm_hour = static_cast<uInt>(utc.tm_hour);
  info.tmz_date.tm_mday = static_cast<uInt>(utc.tm_mday);
  info.tmz_date.tm_mon = static_cast<uInt>(utc.tm_mon);
  // tm_year counts from 1900 and minizip is given the full year: 124 becomes 2024.
  info.tmz_date.tm_year = static_cast<uInt>(utc.tm_year + 1900);
  const bool directory = !name.empty() && (name.back() == '/' || name.back() == '\\');
  // The Unix mode sits in the upper 16 bits: 0040755 is a folder, 0100644 a regular file.
  info.external_fa = (directory ? 0040755u : 0100644u) << 16;
  const bool ascii =
      std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  // The 1 after the level selects raw mode: minizip stores the bytes as given instead of deflating
  // them again.
  const int rc =
      zipOpenNewFileInZip4_64(as_zip(zip_), name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, method,
                              kDefaultLevel, 1, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0,
                              kMadeByUnix, ascii ? 0 : kFlagUtf8, size >= kZip64Threshold ? 1 : 0);
  if (rc != ZIP_OK) return fail(minizip_error(rc));
  return {};
}

// The name should end in a slash, from which open_new derives the folder mode.
Status PptxZipWriter::add_directory(const std::string& name) {
  if (auto opened = open_new(name, kDeflated, 0); !opened) return opened;
  if (!sink_->deflater) sink_->deflater = libdeflate_alloc_compressor(kDefaultLevel);
  if (!sink_->deflater) return fail("cannot allocate the deflater");
  // Empty input still deflates to a short final block, so the entry has stored bytes although its
  // content size is 0. The CRC-32 of no data is 0 too, hence the two zeros at the close.
  char empty_block[16];
  const std::size_t n =
      libdeflate_deflate_compress(sink_->deflater, nullptr, 0, empty_block, sizeof empty_block);
  if (n == 0 || zipWriteInFileInZip(as_zip(zip_), empty_block, static_cast<unsigned>(n)) != ZIP_OK)
    return fail("cannot write the directory entry");
  const int rc = zipCloseFileInZipRaw64(as_zip(zip_), 0, 0);
  if (rc != ZIP_OK) return fail(minizip_error(rc));
  return {};
}

// Reads the metadata and stored bytes of the reader's current entry without moving the reader on,
// and never inflates them, so methods that read_content refuses can be copied as well.
Status PptxZipWriter::copy_raw(PptxZipReader& reader) {
  if (!zip_) return fail("archive writer is closed");
  unzFile src = as_unz(reader.zip_);
  unz_file_info64 info{};
  int rc = unzGetCurrentFileInfo64(src, &info, nullptr, 0, nullptr, 0, nullptr, 0);
  if (rc != UNZ_OK) return fail(minizip_error(rc).context("damaged central directory"));
  std::vector<char> name(info.size_filename + 1);
  std::string global_extra(info.size_file_extra, '\0');
  std::vector<char> comment(info.size_file_comment + 1);
  rc = unzGetCurrentFileInfo64(src, &info, name.data(), static_cast<uLong>(name.size()), global_extra.data(),
                               static_cast<uLong>(global_extra.size()), comment.data(),
                               static_cast<uLong>(comment.size()));
  if (rc != UNZ_OK) return fail(minizip_error(rc).context("damaged central directory"));
  std::string local_extra;
  auto stored = reader.read_stored(&local_extra);
  if (!stored) return fail(stored.error());

  zip_fileinfo file_info{};
  // The packed DOS date is taken over as it is; minizip uses it when it is not zero and then
  // ignores tmz_date.
  file_info.dosDate = info.dosDate;
  file_info.internal_fa = info.internal_fa;
  file_info.external_fa = info.external_fa;
  // Sizes and checksum go into the local header here, so no data descriptor follows the data.
  const auto flags = static_cast<std::uint16_t>(info.flag & ~kFlagDataDescriptor);
  rc = zipOpenNewFileInZip4_64(
      as_zip(zip_), name.data(), &file_info, local_extra.data(), static_cast<uInt>(local_extra.size()),
      global_extra.data(), static_cast<uInt>(global_extra.size()),
      info.size_file_comment ? comment.data() : nullptr, static_cast<int>(info.compression_method),
      kDefaultLevel, 1, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0, info.version, flags,
      info.uncompressed_size >= kZip64Threshold ? 1 : 0);
  if (rc != ZIP_OK) return fail(minizip_error(rc));
  std::size_t done = 0;
  while (done < stored->size()) {
    const auto chunk = static_cast<unsigned>(std::min<std::size_t>(stored->size() - done, 1u << 30));
    rc = zipWriteInFileInZip(as_zip(zip_), stored->data() + done, chunk);
    if (rc != ZIP_OK) return fail(minizip_error(rc));
    done += chunk;
  }
  // Size and checksum are the values the source archive declares, needed here because raw mode
  // computes neither.
  rc = zipCloseFileInZipRaw64(as_zip(zip_), info.uncompressed_size, info.crc);
  if (rc != ZIP_OK) return fail(minizip_error(rc));
  return {};
}

// Must be followed by write_entry, which supplies the data and closes the entry.
Status PptxZipWriter::start_entry(const std::string& name) { return open_new(name, kDeflated, 0); }

Status PptxZipWriter::write_entry(std::string_view content) {
  if (!sink_->deflater) sink_->deflater = libdeflate_alloc_compressor(kDefaultLevel);
  if (!sink_->deflater) return fail("cannot allocate the deflater");
  // The bound covers the worst case for this length, so the compressed data fits in one call.
  std::string compressed(libdeflate_deflate_compress_bound(sink_->deflater, content.size()), '\0');
  const std::size_t n = libdeflate_deflate_compress(sink_->deflater, content.data(), content.size(),
                                                    compressed.data(), compressed.size());
  if (n == 0) return fail("deflate failed");
  std::size_t done = 0;
  while (done < n) {
    const auto chunk = static_cast<unsigned>(std::min<std::size_t>(n - done, 1u << 30));
    const int rc = zipWriteInFileInZip(as_zip(zip_), compressed.data() + done, chunk);
    if (rc != ZIP_OK) return fail(minizip_error(rc));
    done += chunk;
  }
  // Taken over the content before compression, as the zip format asks.
  const std::uint32_t crc = libdeflate_crc32(0, content.data(), content.size());
  const int rc = zipCloseFileInZipRaw64(as_zip(zip_), content.size(), crc);
  if (rc != ZIP_OK) return fail(minizip_error(rc));
  return {};
}

Result<std::string> PptxZipWriter::finish() {
  if (!zip_) return fail("archive writer is closed");
  // Writes the central directory and end record into the buffer, so the buffer may be moved out
  // only afterwards.
  const int rc = zipClose(as_zip(zip_), nullptr);
  // Cleared even on failure, as the handle is gone: the destructor must not close it again, and
  // later calls report a closed writer.
  zip_ = nullptr;
  if (rc != ZIP_OK) return fail(minizip_error(rc));
  return std::move(sink_->buffer);
}

}  // namespace tarvo::documents
