// Each run's layers are read depth first, every decoder bounded by what is left of the whole text's budget:
// a small stream may stand for a large one, and a hostile text of many false starts costs a bounded number
// of decoder starts. Whatever cannot be read within the bounds is reported, so nothing hides behind them.
// Only a decoded text is searched for runs of its own: a misaligned decoding is binary noise, so the four
// alignments cost four decodings of a run, not four to the power of the depth.
#include "logging/encoded_layers.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <archive.h>
#include <archive_entry.h>
#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>

#include "common/base64.h"
#include "common/unicode.h"

namespace tarvo::logging::redact {

namespace {

constexpr std::size_t kShortestRun = 16;
// Layers below the text: base64 over a stream over base64 over a zip member is four.
constexpr int kDeepest = 4;
// What all the streams of one text may inflate to.
constexpr std::size_t kInflatedLimit = std::size_t{4} << 20;
constexpr int kMostStreams = 64;
// Decoder starts at a stream's first bytes that may turn out to be no stream.
constexpr int kMostTries = 256;
// Raw deflate has no first bytes to tell it by: it is tried where a run may start, this often a text.
constexpr int kMostRawTries = 4096;
// The glue a run may carry in front of its real start, looked through for a start after a separator.
constexpr std::size_t kGlueLooked = 64;
constexpr std::uint64_t kXzMemory = std::uint64_t{64} << 20;
constexpr std::size_t kChunk = 16384;

enum class Outcome { kNothing, kHolds, kPastBound };

bool is_run_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
         c == '-' || c == '_';
}

// The bytes of base64 characters of either alphabet (or both, when a glued prefix brings the other's
// characters), a last group of two or three characters included.
std::string decode_run(std::string_view chars) {
  std::string standard(chars);
  for (char& c : standard) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  std::size_t tail = standard.size() % 4;
  if (tail == 1) {
    standard.pop_back();
    tail = 0;
  }
  const std::size_t bytes = standard.size() / 4 * 3 + (tail == 0 ? 0 : tail - 1);
  // The last group filled with zero bits, and its surplus bytes dropped.
  if (tail != 0) standard.append(4 - tail, 'A');
  auto decoded = base64_decode_text(standard, Base64Alphabet::Standard, Base64Padding::Unpadded);
  if (!decoded) return {};
  decoded->resize(std::min(decoded->size(), bytes));
  return std::move(*decoded);
}

// Text rather than binary: one byte of each pair nearly always zero (UTF-16 of either order), or nearly
// every scalar printable or valid UTF-8 past a few bytes a glued prefix may have garbled.
enum class Looks { kBinary, kText, kUtf16 };
Looks looks_of(std::string_view b) {
  if (b.size() < 6) return Looks::kBinary;
  std::size_t zeros[2] = {0, 0};
  for (std::size_t i = 0; i < b.size(); ++i)
    if (b[i] == '\0') ++zeros[i % 2];
  const std::size_t pairs = b.size() / 2;
  if (zeros[0] * 10 >= pairs * 8 || zeros[1] * 10 >= pairs * 8) return Looks::kUtf16;
  const std::size_t skip = std::min<std::size_t>(6, b.size() / 4);
  std::size_t printable = 0, all = 0;
  for (std::size_t i = skip; i < b.size();) {
    const std::size_t at = i;
    const auto byte = static_cast<unsigned char>(b[i]);
    if (byte < 0x80) {
      ++i;
      if ((byte >= 0x20 && byte < 0x7F) || byte == '\t' || byte == '\n' || byte == '\r') ++printable;
    } else if (unicode::next_scalar(b, i) != 0xFFFD) {
      printable += i - at;
    }
    if (i == at) ++i;
    all += i - at;
  }
  return all > 0 && printable * 100 >= all * 85 ? Looks::kText : Looks::kBinary;
}

// What a stream reading gave: nothing (no stream there), the stream's bytes, or a stream cut at the limit.
enum class Got { kNone, kStream, kCut };
struct Unpacked {
  Got got = Got::kNone;
  std::string out;
};

// A gzip (`window` 16 + 15), zlib (15) or raw deflate (-15) stream; a stream cut short gives what it holds,
// a raw one only when it ended or holds enough to be a stream at all.
Unpacked inflate_stream(std::string_view in, int window, std::size_t limit) {
  Unpacked r;
  z_stream z{};
  if (inflateInit2(&z, window) != Z_OK) return r;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(std::min<std::size_t>(in.size(), UINT32_MAX));
  char buffer[kChunk];
  int status = Z_OK;
  while (status == Z_OK) {
    if (r.out.size() >= limit) break;
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = static_cast<uInt>(std::min(sizeof buffer, limit - r.out.size()));
    status = inflate(&z, Z_NO_FLUSH);
    r.out.append(buffer, reinterpret_cast<char*>(z.next_out) - buffer);
    if (status == Z_BUF_ERROR && z.avail_in == 0) break;
  }
  const bool ended = status == Z_STREAM_END;
  const bool clean = status == Z_OK || ended || status == Z_BUF_ERROR;
  inflateEnd(&z);
  if (clean && !ended && r.out.size() >= limit) {
    r.got = Got::kCut;
  } else if (window > 0 ? !r.out.empty() : ended || (clean && r.out.size() >= kShortestRun / 2)) {
    // A stream told by its magic number gives what it held before any fault; raw deflate, told by
    // nothing, only what a clean stream gives.
    r.got = Got::kStream;
  }
  return r;
}

Unpacked bunzip_stream(std::string_view in, std::size_t limit) {
  Unpacked r;
  bz_stream s{};
  if (BZ2_bzDecompressInit(&s, 0, 0) != BZ_OK) return r;
  s.next_in = const_cast<char*>(in.data());
  s.avail_in = static_cast<unsigned>(std::min<std::size_t>(in.size(), UINT32_MAX));
  char buffer[kChunk];
  int status = BZ_OK;
  while (status == BZ_OK && r.out.size() < limit) {
    s.next_out = buffer;
    s.avail_out = static_cast<unsigned>(std::min(sizeof buffer, limit - r.out.size()));
    status = BZ2_bzDecompress(&s);
    r.out.append(buffer, s.next_out - buffer);
    if (status == BZ_OK && s.avail_in == 0 && s.avail_out > 0) break;
  }
  const bool cut = status == BZ_OK && r.out.size() >= limit;
  BZ2_bzDecompressEnd(&s);
  if (cut) {
    r.got = Got::kCut;
  } else if (!r.out.empty()) {
    r.got = Got::kStream;
  }
  return r;
}

Unpacked unxz_stream(std::string_view in, std::size_t limit) {
  Unpacked r;
  lzma_stream s = LZMA_STREAM_INIT;
  if (lzma_stream_decoder(&s, kXzMemory, 0) != LZMA_OK) return r;
  s.next_in = reinterpret_cast<const std::uint8_t*>(in.data());
  s.avail_in = in.size();
  std::uint8_t buffer[kChunk];
  lzma_ret status = LZMA_OK;
  while (status == LZMA_OK && r.out.size() < limit) {
    s.next_out = buffer;
    s.avail_out = std::min(sizeof buffer, limit - r.out.size());
    status = lzma_code(&s, s.avail_in == 0 ? LZMA_FINISH : LZMA_RUN);
    r.out.append(reinterpret_cast<const char*>(buffer), s.next_out - buffer);
  }
  // A dictionary larger than the memory allowed is a stream that cannot be read: as one past the bound.
  const bool cut = status == LZMA_MEMLIMIT_ERROR || (status == LZMA_OK && r.out.size() >= limit);
  lzma_end(&s);
  if (cut) {
    r.got = Got::kCut;
  } else if (!r.out.empty()) {
    r.got = Got::kStream;
  }
  return r;
}

// The stream kind whose first bytes stand at `at`, by their magic numbers; 0 for none.
enum class Kind { kNone, kGzip, kZlib, kBzip2, kXz, kZip };
Kind kind_at(std::string_view b, std::size_t at) {
  const auto starts = [&](std::string_view magic) { return b.compare(at, magic.size(), magic) == 0; };
  switch (static_cast<unsigned char>(b[at])) {
    case 0x1F:
      return starts("\x1F\x8B\x08") ? Kind::kGzip : Kind::kNone;
    case 0x78: {
      if (at + 1 >= b.size()) return Kind::kNone;
      const auto flags = static_cast<unsigned char>(b[at + 1]);
      return flags == 0x01 || flags == 0x5E || flags == 0x9C || flags == 0xDA ? Kind::kZlib : Kind::kNone;
    }
    case 'B':
      if (at + 10 <= b.size() && starts("BZh") && b[at + 3] >= '1' && b[at + 3] <= '9' &&
          (b.compare(at + 4, 6, "\x31\x41\x59\x26\x53\x59") == 0 || b.compare(at + 4, 6, "\x17\x72\x45\x38\x50\x90") == 0))
        return Kind::kBzip2;
      return Kind::kNone;
    case 0xFD:
      return starts(std::string_view("\xFD" "7zXZ\0", 6)) ? Kind::kXz : Kind::kNone;
    case 'P':
      return starts("PK\x03\x04") ? Kind::kZip : Kind::kNone;
    default:
      return Kind::kNone;
  }
}

class Walk {
 public:
  Walk(const std::function<bool(const DecodedLayer&)>& holds, std::size_t text_size)
      : holds_(holds), decode_left_(16 * text_size + (std::size_t{1} << 20)) {}

  // The run `chars`, read at each alignment into the layer `depth` + 1.
  Outcome run(std::string_view chars, int depth) {
    if (depth >= kDeepest) return Outcome::kPastBound;
    // Where the run may really start behind glue: after a separator among its first characters.
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i + 1 < std::min(chars.size(), kGlueLooked) && starts.size() < 4; ++i)
      if (chars[i] == '/' || chars[i] == '+' || chars[i] == '-' || chars[i] == '_') starts.push_back(i + 1);
    for (std::size_t align = 0; align < 4 && align + kShortestRun / 2 <= chars.size(); ++align) {
      std::string decoded = decode_run(chars.substr(align));
      if (decoded.size() > decode_left_) return Outcome::kPastBound;
      decode_left_ -= decoded.size();
      std::vector<std::size_t> raw_at = {0};
      for (const std::size_t s : starts)
        if (s % 4 == align && s > align) raw_at.push_back((s - align) / 4 * 3);
      if (const Outcome o = layer(decoded, depth + 1, raw_at); o != Outcome::kNothing) return o;
    }
    return Outcome::kNothing;
  }

  // The runs of a text, each reported when it holds.
  template <class Found>
  void runs_of(std::string_view text, Found found) {
    for (std::size_t i = 0; i < text.size();) {
      if (!is_run_char(text[i])) {
        ++i;
        continue;
      }
      const std::size_t start = i;
      while (i < text.size() && is_run_char(text[i])) ++i;
      if (i - start < kShortestRun) continue;
      if (run(text.substr(start, i - start), 0) != Outcome::kNothing) found(start, i - start);
    }
  }

 private:
  // One decoded layer: looked up, then its streams and, in a text, its runs read a layer deeper.
  Outcome layer(std::string_view data, int depth, const std::vector<std::size_t>& raw_at) {
    const Looks looks = looks_of(data);
    if (holds_(DecodedLayer{data, looks != Looks::kBinary})) return Outcome::kHolds;
    if (const Outcome o = streams_in(data, depth, looks, raw_at); o != Outcome::kNothing) return o;
    if (looks == Looks::kBinary) return Outcome::kNothing;
    std::string narrowed;
    std::string_view text = data;
    if (looks == Looks::kUtf16) {
      narrowed.reserve(data.size() / 2);
      for (const char c : data)
        if (c != '\0') narrowed += c;
      text = narrowed;
    }
    for (std::size_t i = 0; i < text.size();) {
      if (!is_run_char(text[i])) {
        ++i;
        continue;
      }
      const std::size_t start = i;
      while (i < text.size() && is_run_char(text[i])) ++i;
      if (i - start < kShortestRun) continue;
      if (const Outcome o = run(text.substr(start, i - start), depth); o != Outcome::kNothing) return o;
    }
    return Outcome::kNothing;
  }

  // A stream's bytes, looked at as a layer one deeper.
  Outcome unpacked(Unpacked u, int depth) {
    if (u.got == Got::kCut) return Outcome::kPastBound;
    if (u.got == Got::kNone) return Outcome::kNothing;
    ++streams_;
    inflate_left_ -= std::min(inflate_left_, u.out.size());
    return layer(u.out, depth + 1, {0});
  }

  Outcome streams_in(std::string_view data, int depth, Looks looks, const std::vector<std::size_t>& raw_at) {
    for (std::size_t at = 0; at < data.size(); ++at) {
      const Kind kind = kind_at(data, at);
      if (kind == Kind::kNone) continue;
      if (depth >= kDeepest || streams_ >= kMostStreams || tries_ >= kMostTries || inflate_left_ == 0)
        return Outcome::kPastBound;
      ++tries_;
      const std::string_view in = data.substr(at);
      Outcome o = Outcome::kNothing;
      switch (kind) {
        case Kind::kGzip:
          o = unpacked(inflate_stream(in, 16 + MAX_WBITS, inflate_left_), depth);
          break;
        case Kind::kZlib:
          o = unpacked(inflate_stream(in, MAX_WBITS, inflate_left_), depth);
          break;
        case Kind::kBzip2:
          o = unpacked(bunzip_stream(in, inflate_left_), depth);
          break;
        case Kind::kXz:
          o = unpacked(unxz_stream(in, inflate_left_), depth);
          break;
        case Kind::kZip:
          o = zip_members(in, depth);
          break;
        case Kind::kNone:
          break;
      }
      if (o != Outcome::kNothing) return o;
    }
    // Raw deflate, in what is not text, where the run may start.
    if (looks != Looks::kBinary || depth >= kDeepest) return Outcome::kNothing;
    for (const std::size_t at : raw_at) {
      if (at + kShortestRun / 2 > data.size() || raw_tries_ >= kMostRawTries || inflate_left_ == 0) break;
      ++raw_tries_;
      const Unpacked u = inflate_stream(data.substr(at), -MAX_WBITS, inflate_left_);
      if (u.got == Got::kNone) continue;
      if (const Outcome o = unpacked(u, depth); o != Outcome::kNothing) return o;
    }
    return Outcome::kNothing;
  }

  // Each member of a zip archive, inflated, as a layer one deeper.
  Outcome zip_members(std::string_view in, int depth) {
    struct Reader {
      archive* a = archive_read_new();
      ~Reader() { archive_read_free(a); }
    } reader;
    if (reader.a == nullptr || archive_read_support_format_zip(reader.a) != ARCHIVE_OK ||
        archive_read_open_memory(reader.a, in.data(), in.size()) != ARCHIVE_OK)
      return Outcome::kNothing;
    archive_entry* entry = nullptr;
    while (archive_read_next_header(reader.a, &entry) == ARCHIVE_OK) {
      if (streams_ >= kMostStreams || inflate_left_ == 0) return Outcome::kPastBound;
      Unpacked member;
      char buffer[kChunk];
      for (;;) {
        if (member.out.size() >= inflate_left_) {
          member.got = Got::kCut;
          break;
        }
        const la_ssize_t got =
            archive_read_data(reader.a, buffer, std::min(sizeof buffer, inflate_left_ - member.out.size()));
        if (got <= 0) break;
        member.out.append(buffer, static_cast<std::size_t>(got));
      }
      if (member.got != Got::kCut && !member.out.empty()) member.got = Got::kStream;
      if (const Outcome o = unpacked(std::move(member), depth); o != Outcome::kNothing) return o;
    }
    return Outcome::kNothing;
  }

  const std::function<bool(const DecodedLayer&)>& holds_;
  std::size_t decode_left_;
  std::size_t inflate_left_ = kInflatedLimit;
  int streams_ = 0;
  int tries_ = 0;
  int raw_tries_ = 0;
};

}  // namespace

void for_each_run_holding(std::string_view text, const std::function<bool(const DecodedLayer&)>& holds,
                          const std::function<void(std::size_t start, std::size_t size)>& found) {
  Walk walk(holds, text.size());
  walk.runs_of(text, found);
}

}  // namespace tarvo::logging::redact
