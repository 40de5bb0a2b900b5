/*
 * Walks or searches a zip archive's entries and reads their content in pieces. A Source feeds file
 * bytes to minizip through callbacks, and ZipReader keeps minizip's handle on top of it. `next` or
 * `find` makes an entry current and copies its directory record to `current_`; `open_data` then
 * starts a Data for it, and `read` pulls content through `produce`, which takes stored bytes from
 * `refill`. Once `read` has returned 0, `end` judges the result. Moving to another entry drops the
 * Data, so an entry must be read before the next one is asked for.
 */
#include "plugin/skill/zip_reader.h"
#include "plugin/skill/zip_file_functions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unzip.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>
#include <vector>

namespace tarvo::plugin::skill {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kInputChunk = 64 * 1024;
constexpr std::size_t kReadCache = 64 * 1024;
// One more than the longest name 16 bits can state (65535), so a name fits whole.
constexpr std::size_t kNameBuffer = 65536;  // the stored name length is 16 bits
constexpr std::uint16_t kStored = 0;
constexpr std::uint16_t kDeflated = 8;

Error zip_code(int code) { return Error("minizip error " + std::to_string(code)); }

unzFile as_unz(void* zip) { return static_cast<unzFile>(zip); }

}  // namespace

// The upper 16 bits of the attributes are a Unix mode only when the host says so, hence the host
// test first. Attributes 0xA1FF0000 give mode 0xA1FF, whose type bits are 0xA000: a link.
// 0x81A40000 gives 0x8000: a regular file.
bool ZipEntry::is_unix_symlink() const {
  constexpr std::uint8_t kUnixHost = 3;
  if (made_by_host != kUnixHost) return false;
  const auto mode = external_attributes >> 16;
  return (mode & 0xF000) == 0xA000;
}

// The archive as minizip sees it: `lead` zero bytes, then the file. minizip's search for the end record
// takes offset 0 for "not found", and offset 0 is where an archive without entries keeps its end
// record; with one byte in front it is found, and minizip reads the rest through its own allowance for
// bytes before an archive (as in self-extracting ones).
struct ZipReader::Source {
  int fd = -1;
  // Counted in `pos` and `size()` but not in file offsets: with lead 1, position 1 is the first
  // byte of the file.
  std::uint64_t lead = 0;
  std::uint64_t file_size = 0;
  std::uint64_t pos = 0;
  // The errno of a failed read, kept until `open_zip` clears it; minizip asks for it through
  // `test_error`.
  int error = 0;
  std::vector<char> cache = std::vector<char>(kReadCache);
  // An offset in the file itself, without `lead`. The cache holds `cache_len` bytes from here, and
  // a length of 0 matches no offset.
  std::uint64_t cache_start = 0;
  std::size_t cache_len = 0;

  std::uint64_t size() const { return lead + file_size; }

  ~Source() {
    if (fd >= 0) ::close(fd);
  }

  // `open_zip` passes the Source where minizip expects a path, and it comes back here as the
  // stream handle. The Source must therefore keep its address as long as the handle lives.
  static voidpf open(voidpf, const void* self, int) { return const_cast<void*>(self); }
  // Fills `buf` from the lead zeros, the cache and the file in turn, and returns fewer than n
  // bytes at the end or on an error. With lead 1, pos 0 and n 4 it writes one zero, then the
  // file's bytes 0 to 2.
  static uLong read(voidpf, voidpf stream, void* buf, uLong n) {
    auto* s = static_cast<Source*>(stream);
    auto* out = static_cast<char*>(buf);
    uLong done = 0;
    if (s->pos < s->lead && n > 0) {
      const auto zeros = static_cast<uLong>(std::min<std::uint64_t>(s->lead - s->pos, n));
      std::memset(out, 0, zeros);
      done += zeros;
      s->pos += zeros;
    }
    // A cache miss copies nothing by itself: it loads the cache at `at`, and the next round finds
    // the bytes there. A position beyond the end skips the loop and reads 0 bytes.
    while (done < n && s->pos < s->size()) {
      const std::uint64_t at = s->pos - s->lead;
      if (at >= s->cache_start && at < s->cache_start + s->cache_len) {
        const auto take =
            static_cast<std::size_t>(std::min<std::uint64_t>(n - done, s->cache_start + s->cache_len - at));
        std::memcpy(out + done, s->cache.data() + (at - s->cache_start), take);
        done += take;
        s->pos += take;
        continue;
      }
      // minizip reads headers a field at a time: small reads go through the cache, large ones straight.
      const bool direct = n - done >= s->cache.size();
      char* into = direct ? out + done : s->cache.data();
      const std::size_t want = direct ? n - done : s->cache.size();
      const ssize_t got = ::pread(s->fd, into, want, static_cast<off_t>(at));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        s->error = errno;
        break;
      }
      // The file has become shorter than fstat reported; without this exit the loop would spin.
      if (got == 0) break;
      if (direct) {
        done += static_cast<uLong>(got);
        s->pos += static_cast<std::uint64_t>(got);
      } else {
        s->cache_start = at;
        s->cache_len = static_cast<std::size_t>(got);
      }
    }
    return done;
  }
  static uLong write(voidpf, voidpf, const void*, uLong) { return 0; }
  static ZPOS64_T tell(voidpf, voidpf stream) { return static_cast<Source*>(stream)->pos; }
  // The offset is unsigned, so it moves forward from the base. A sum that would wrap around is
  // refused and leaves `pos` as it was.
  static long seek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
    auto* s = static_cast<Source*>(stream);
    const auto base = zlib_seek_base(origin, s->pos, s->size());
    if (!base || offset > std::numeric_limits<std::uint64_t>::max() - *base) return -1;
    s->pos = *base + offset;
    return 0;
  }
  // This also lets `open` try a second time: minizip closes the stream when it rejects an archive,
  // and the descriptor must survive that.
  static int close(voidpf, voidpf) { return 0; }  // the reader owns the descriptor
  static int test_error(voidpf, voidpf stream) { return static_cast<Source*>(stream)->error; }

  unzFile open_zip() {
    zlib_filefunc64_def functions = zlib_file_functions<Source>();
    pos = 0;
    error = 0;
    cache_len = 0;
    return unzOpen2_64(this, &functions);
  }
};

// The decoding state of one entry, made anew by `open_data`. It stays on the heap at one address
// because zlib's inflate state points back to its z_stream.
struct ZipReader::Data {
  std::uint16_t method = kStored;
  // Size and checksum come from the central directory; `produced` and `crc` grow with what `read`
  // hands out, and `end` compares the two pairs.
  std::uint64_t declared = 0;
  std::uint32_t expected_crc = 0;
  std::uint64_t produced = 0;
  std::uint32_t crc = 0;
  std::vector<char> input = std::vector<char>(kInputChunk);
  const char* next_in = nullptr;
  std::size_t avail_in = 0;
  // Three separate ends: `input_end` when minizip has no stored bytes left, `stream_end` when zlib
  // has met the end of the deflate stream, `done` when `read` has given its final 0.
  bool input_end = false;
  bool stream_end = false;
  bool done = false;
  bool overrun = false;
  z_stream inflater{};
  // Set only after inflateInit2 succeeds, so the destructor does not end a stream that was never
  // set up.
  bool inflating = false;

  ~Data() {
    if (inflating) inflateEnd(&inflater);
  }
};

// minizip's handle is closed in the body, while `source_` still exists; members are destroyed
// afterwards, and only then does the descriptor close.
ZipReader::~ZipReader() {
  data_.reset();
  if (zip_) {
    (void)unzCloseCurrentFile(as_unz(zip_));
    unzClose(as_unz(zip_));
  }
}

Result<std::unique_ptr<ZipReader>> ZipReader::open(const fs::path& path) {
  std::unique_ptr<ZipReader> reader(new ZipReader());
  reader->source_ = std::make_unique<Source>();
  Source& source = *reader->source_;
  const auto os_error = [] {
    // Taken before the message is built, since later calls may change errno.
    const int code = errno;
    return fail(Error::os(std::error_code(code, std::generic_category()).message(), code));
  };
  source.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (source.fd < 0) return os_error();
  struct stat st {};
  if (::fstat(source.fd, &st) != 0) return os_error();
  source.file_size = static_cast<std::uint64_t>(st.st_size);

  unzFile zip = source.open_zip();
  bool shifted = false;
  // The plain view comes first; the one-byte shift is tried only when minizip finds nothing there.
  if (!zip) {
    source.lead = 1;
    zip = source.open_zip();
    shifted = zip != nullptr;
  }
  if (!zip) return fail("not a zip archive");
  reader->zip_ = zip;
  unz_global_info64 info{};
  if (unzGetGlobalInfo64(zip, &info) != UNZ_OK) return fail("not a zip archive");
  // Only an end record at offset 0 needs the shifted view: then the record (22 bytes and its comment)
  // is the whole file and the archive holds no entries. Anything else found that way is refused.
  constexpr std::uint64_t kEndRecordBytes = 22;
  // A file of 22 bytes with no comment passes (22 = 22 + 0). One of 30 bytes whose record states a
  // 3-byte comment is refused (30 against 25).
  if (shifted && (info.number_entry != 0 || source.file_size != kEndRecordBytes + info.size_comment))
    return fail("not a zip archive");
  reader->count_ = info.number_entry;
  return reader;
}

Result<ZipEntry> ZipReader::next() {
  data_.reset();
  unzFile zip = as_unz(zip_);
  (void)unzCloseCurrentFile(zip);  // nothing is open, or the caller is done with it
  if (index_ >= count_) return fail("no more entries");
  // `index_` counts the entries reached so far, so 0 means that the walk has yet to start.
  const int moved = index_ == 0 ? unzGoToFirstFile(zip) : unzGoToNextFile(zip);
  if (moved != UNZ_OK) return fail(zip_code(moved).context("damaged central directory"));
  ++index_;
  return read_current();
}

// Reads the directory record minizip stands on, without moving. The copy in `current_` is what
// `open_data` later relies on.
Result<ZipEntry> ZipReader::read_current() {
  unzFile zip = as_unz(zip_);
  std::vector<char>& name = name_buffer_;
  if (name.size() < kNameBuffer) name.resize(kNameBuffer);
  unz_file_info64 info{};
  const int rc = unzGetCurrentFileInfo64(zip, &info, name.data(), name.size(), nullptr, 0, nullptr, 0);
  if (rc != UNZ_OK) return fail(zip_code(rc).context("damaged central directory"));
  ZipEntry entry;
  entry.name.assign(name.data(), std::min<std::size_t>(info.size_filename, name.size()));
  entry.compressed_size = info.compressed_size;
  entry.uncompressed_size = info.uncompressed_size;
  entry.crc = static_cast<std::uint32_t>(info.crc);
  entry.method = static_cast<std::uint16_t>(info.compression_method);
  entry.flags = static_cast<std::uint16_t>(info.flag);
  // The host is the high byte of the "made by" version: 0x031E gives 3.
  entry.made_by_host = static_cast<std::uint8_t>((info.version >> 8) & 0xFF);
  entry.external_attributes = static_cast<std::uint32_t>(info.external_fa);
  current_ = entry;
  return entry;
}

Status ZipReader::build_index() {
  unzFile zip = as_unz(zip_);
  std::unordered_map<std::string, Position> index;
  index.reserve(static_cast<std::size_t>(count_));
  for (std::uint64_t i = 0; i < count_; ++i) {
    const int moved = i == 0 ? unzGoToFirstFile(zip) : unzGoToNextFile(zip);
    if (moved != UNZ_OK) return fail(zip_code(moved).context("damaged central directory"));
    auto entry = read_current();
    if (!entry) return fail(entry.error());
    unz64_file_pos pos{};
    if (const int rc = unzGetFilePos64(zip, &pos); rc != UNZ_OK)
      return fail(zip_code(rc).context("damaged central directory"));
    // emplace leaves an existing key alone, which is how the first of several equal names wins.
    index.emplace(std::move(entry->name), Position{pos.pos_in_zip_directory, pos.num_of_file});
  }
  // Stored only after a full walk: if an entry fails, `by_name_` stays empty and the next lookup
  // builds it again.
  by_name_ = std::move(index);
  // The walk moved the current entry: `next` starts again from the first one.
  index_ = 0;
  return {};
}

Result<std::optional<ZipEntry>> ZipReader::find(std::string_view name) {
  data_.reset();
  unzFile zip = as_unz(zip_);
  (void)unzCloseCurrentFile(zip);
  if (!by_name_) {
    if (auto built = build_index(); !built) return fail(built.error());
  }
  const auto found = by_name_->find(std::string(name));
  if (found == by_name_->end()) return std::optional<ZipEntry>();
  const unz64_file_pos pos{found->second.directory_offset, found->second.entry_number};
  if (const int rc = unzGoToFilePos64(zip, &pos); rc != UNZ_OK)
    return fail(zip_code(rc).context("damaged central directory"));
  // An entry is current now, whatever `next` had reached.
  if (index_ == 0) index_ = 1;
  auto entry = read_current();
  if (!entry) return fail(entry.error());
  return std::optional<ZipEntry>(std::move(*entry));
}

Status ZipReader::open_data() {
  data_.reset();
  if (index_ == 0) return fail("no entry");
  if (current_.flags & 0x0001) return fail("encrypted entries are not supported");
  if (current_.method != kStored && current_.method != kDeflated)
    return fail("unsupported compression method " + std::to_string(current_.method));
  unzFile zip = as_unz(zip_);
  int method = 0;
  int level = 0;
  // Raw: minizip hands over the stored bytes (bounded by the compressed size) and the inflating is ours.
  const int rc = unzOpenCurrentFile2(zip, &method, &level, 1);
  if (rc == UNZ_BADZIPFILE) return fail("local header missing or disagreeing with the central directory");
  if (rc != UNZ_OK) return fail(zip_code(rc));
  auto data = std::make_unique<Data>();
  data->method = current_.method;
  data->declared = current_.uncompressed_size;
  data->expected_crc = current_.crc;
  if (data->method == kDeflated) {
    // Negative window bits select raw deflate: zip entries carry no zlib header or trailer.
    if (inflateInit2(&data->inflater, -MAX_WBITS) != Z_OK) {
      (void)unzCloseCurrentFile(zip);
      return fail("inflate init");
    }
    data->inflating = true;
  }
  data_ = std::move(data);
  return {};
}

// Overwrites the whole input buffer, so it may be called only when `avail_in` is 0, as both
// callers in `produce` check.
Result<std::size_t> ZipReader::refill() {
  Data& d = *data_;
  if (d.input_end) return 0;
  const int got = unzReadCurrentFile(as_unz(zip_), d.input.data(), static_cast<unsigned>(d.input.size()));
  if (got < 0) return fail(zip_code(got).context("read archive data"));
  if (got == 0) d.input_end = true;
  d.next_in = d.input.data();
  d.avail_in = static_cast<std::size_t>(got);
  return d.avail_in;
}

// Up to n content bytes, 0 at the end of the data.
Result<std::size_t> ZipReader::produce(char* out, std::size_t n) {
  Data& d = *data_;
  if (d.method == kStored) {
    if (d.avail_in == 0) {
      auto got = refill();
      if (!got) return fail(got.error());
      if (*got == 0) return 0;
    }
    const std::size_t take = std::min(n, d.avail_in);
    std::memcpy(out, d.next_in, take);
    d.next_in += take;
    d.avail_in -= take;
    return take;
  }
  if (d.stream_end) return 0;
  z_stream& z = d.inflater;
  z.next_out = reinterpret_cast<Bytef*>(out);
  z.avail_out = static_cast<uInt>(std::min<std::size_t>(n, std::numeric_limits<uInt>::max()));
  const uInt wanted = z.avail_out;
  // Repeats while inflate yields nothing, since input can be used up on block headers alone.
  // Inflate is also called once the input has ended, because zlib may still hold output.
  for (;;) {
    if (d.avail_in == 0 && !d.input_end) {
      auto got = refill();
      if (!got) return fail(got.error());
    }
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(d.next_in));
    z.avail_in = static_cast<uInt>(d.avail_in);
    const int rc = inflate(&z, Z_NO_FLUSH);
    d.next_in = reinterpret_cast<const char*>(z.next_in);
    d.avail_in = z.avail_in;
    const std::size_t made = wanted - z.avail_out;
    if (rc == Z_STREAM_END) {
      d.stream_end = true;
      return made;
    }
    if (rc == Z_BUF_ERROR && d.avail_in == 0 && d.input_end) {
      // The bytes made so far are delivered first; the following call makes none and reports the
      // early end.
      if (made > 0) return made;
      return fail("deflate data ends early");
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR)
      return fail(
          Error(z.msg ? z.msg : ("zlib error " + std::to_string(rc))).context("deflate data damaged"));
    if (made > 0) return made;
    if (d.avail_in == 0 && d.input_end) return fail("deflate data ends early");
  }
}

Result<std::size_t> ZipReader::read(std::span<char> out) {
  if (!data_) return fail("no entry open");
  Data& d = *data_;
  if (d.done || out.empty()) return 0;
  // `produced` cannot pass `declared`, because each request is capped below, so equality is
  // enough. With 10 declared bytes and a 4-byte buffer the reads give 4, 4 and 2, and the fourth
  // call lands here. An entry declared empty lands here at once.
  if (d.produced == d.declared) {
    // One byte further tells whether the data goes on past its declared size.
    char probe = 0;
    // The probe byte is neither counted nor added to the checksum. For deflate this call also
    // makes zlib reach the end of its stream, so a stream cut off after its last content byte
    // fails here.
    auto more = produce(&probe, 1);
    if (!more) return fail(more.error());
    d.overrun = *more > 0;
    d.done = true;
    return 0;
  }
  const std::size_t want =
      static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), d.declared - d.produced));
  auto got = produce(out.data(), want);
  if (!got) return fail(got.error());
  // The data ended below its declared size; `produced` stays short and `end` reports a size
  // mismatch.
  if (*got == 0) {
    d.done = true;
    return 0;
  }
  d.produced += *got;
  d.crc = static_cast<std::uint32_t>(
      crc32(d.crc, reinterpret_cast<const Bytef*>(out.data()), static_cast<uInt>(*got)));
  return *got;
}

ZipDataEnd ZipReader::end() const {
  // Stopping before `read` has returned 0 counts as a size mismatch too.
  if (!data_ || !data_->done) return ZipDataEnd::size_mismatch;
  if (data_->overrun || data_->produced != data_->declared) return ZipDataEnd::size_mismatch;
  if (data_->crc != data_->expected_crc) return ZipDataEnd::checksum_mismatch;
  return ZipDataEnd::complete;
}

}  // namespace tarvo::plugin::skill
