#include "runtime/tools/file/grep_search.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <optional>
#include <set>

#include "common/glob.h"
#include "common/unicode.h"
#include "runtime/tools/file/grep_literals.h"
#include "runtime/tools/file/grep_pattern.h"
#include "runtime/tools/file/folder_stack.h"
#include "runtime/tools/file/ignore_walker.h"
#include "runtime/tools/file/read_tool.h"

namespace tarvo::runtime::tools::file {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }
std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

std::string display_path(std::string_view whole, const fs::path& root) {
  std::string text;
  // The walk's paths start with the root as it was given: the rest of the text is the relative path
  // (walking the components costs more than the search of a small file that matches early).
  const std::string& start = root.native();
  if (!start.empty() && start.back() != '/' && whole.size() > start.size() + 1 &&
      whole.compare(0, start.size(), start) == 0 && whole[start.size()] == '/' &&
      whole[start.size() + 1] != '/' && whole.find("//", start.size()) == std::string::npos) {
    text = whole.substr(start.size() + 1);
  } else if (!root.empty()) {
    const fs::path path(whole);
    auto p = path.begin();
    bool under = true;
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
      if (r->empty()) continue;
      if (p == path.end() || *p != *r) {
        under = false;
        break;
      }
    }
    if (under) {
      fs::path rest;
      for (; p != path.end(); ++p) rest /= *p;
      text = rest.string();
    } else {
      text = path.string();
    }
  } else {
    text = whole;
  }
  text = unicode::to_valid_utf8_lossy(text);
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  return text;
}

enum class ReadResult { Read, TooLarge, Unreadable };

// How much of a file the files-with-matches search reads first: most files that match do so early, and
// the rest of a long one is read only when its head does not settle the answer.
constexpr std::size_t kHeadBytes = 16 * 1024;

// A buffer reused between files: its storage only grows (a resize per file would write zeros over the head
// of every file before reading it), and its first `size` bytes hold the file.
struct FileBytes {
  std::string storage;
  std::size_t size = 0;
  std::string_view view() const { return {storage.data(), size}; }
};

// One file of at most the searched size read into `bytes` (reused between files): its first `head` bytes
// when it is longer, the rest on request, from the same descriptor.
class SearchedFile {
 public:
  SearchedFile() = default;
  SearchedFile(const SearchedFile&) = delete;
  SearchedFile& operator=(const SearchedFile&) = delete;
  ~SearchedFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  ReadResult open(const WalkEntry& entry, FileBytes& bytes, std::size_t head) {
    bytes.size = 0;
    fd_ = entry.dir_fd >= 0 && entry.name != nullptr ? ::openat(entry.dir_fd, entry.name, O_RDONLY | O_CLOEXEC)
                                                     : ::open(std::string(entry.text).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return ReadResult::Unreadable;
    if (head < GREP_MAX_FILE_BYTES) {
      // Most files end within the head: their short read says so, and only a longer one is stat'ed.
      full_ = head + 1;
      if (ReadResult read = read_up_to(bytes, head); read != ReadResult::Read || whole_) return read;
    }
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return ReadResult::Unreadable;
    if (static_cast<std::uint64_t>(st.st_size) > GREP_MAX_FILE_BYTES) return ReadResult::TooLarge;
    // One byte past the size tells a file that grew since the stat.
    full_ = static_cast<std::size_t>(st.st_size) + 1;
    whole_ = bytes.size == full_;
    if (bytes.size != 0) return ReadResult::Read;
    return read_up_to(bytes, std::min(full_, head));
  }
  // Whether `bytes` holds the whole file.
  bool whole() const { return whole_; }
  // Reads what is left of the file after the bytes `bytes` holds.
  ReadResult rest(FileBytes& bytes) { return whole_ ? ReadResult::Read : read_up_to(bytes, full_); }

 private:
  ReadResult read_up_to(FileBytes& bytes, std::size_t want) {
    std::size_t have = bytes.size;
    if (bytes.storage.size() < want) bytes.storage.resize(want);
    ReadResult result = ReadResult::Read;
    while (have < want) {
      const ssize_t n = ::read(fd_, bytes.storage.data() + have, want - have);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        result = ReadResult::Unreadable;
        break;
      }
      if (n == 0) break;
      have += static_cast<std::size_t>(n);
    }
    whole_ = have < want || want == full_;
    bytes.size = have;
    if (result == ReadResult::Read && have > GREP_MAX_FILE_BYTES) result = ReadResult::TooLarge;
    return result;
  }

  int fd_ = -1;
  std::size_t full_ = 0;
  bool whole_ = true;
};

// The line feeds in [begin, end): a match's line number is the count before it, and a plain byte loop over
// the text ahead of the first match was most of the time a search spent outside the kernel.
std::uint64_t count_line_feeds(const char* begin, const char* end) {
  std::uint64_t n = 0;
#if defined(__SSE2__)
  const __m128i feed = _mm_set1_epi8('\n');
  const __m128i zero = _mm_setzero_si128();
  while (end - begin >= 16) {
    // Per byte lane, up to 255 blocks before the lanes are summed.
    __m128i lanes = zero;
    const char* stop = begin + std::min<std::ptrdiff_t>((end - begin) / 16, 255) * 16;
    for (; begin < stop; begin += 16)
      lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(begin)), feed));
    const __m128i sums = _mm_sad_epu8(lanes, zero);
    n += static_cast<std::uint64_t>(_mm_cvtsi128_si32(sums) + _mm_extract_epi16(sums, 4));
  }
#endif
  for (; begin < end; ++begin) n += *begin == '\n';
  return n;
}

// What one pass over a file's bytes tells the search: where the first byte above ASCII is (the size when
// there is none), whether any carriage return is there, and whether the bytes are valid UTF-8. Eight bytes
// at a time through ASCII, which most searched text is.
struct TextScan {
  std::size_t above_ascii = 0;
  bool carriage_return = false;
  bool valid_utf8 = true;
};

TextScan scan_text(std::string_view text) {
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  TextScan scan;
  scan.above_ascii = n;
  std::size_t i = 0;
  while (i < n) {
#if defined(__SSE2__)
    if (i + 16 <= n) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
      if (_mm_movemask_epi8(v) == 0) {
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('\r'))) != 0) scan.carriage_return = true;
        i += 16;
        continue;
      }
    }
#endif
    if (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, s + i, 8);
      if ((w & kHigh) == 0) {
        const std::uint64_t cr = w ^ (0x0D * kOnes);
        if (((cr - kOnes) & ~cr & kHigh) != 0) scan.carriage_return = true;
        i += 8;
        continue;
      }
    }
    const unsigned char c = s[i];
    if (c < 0x80) {
      scan.carriage_return = scan.carriage_return || c == '\r';
      ++i;
      continue;
    }
    if (scan.above_ascii == n) scan.above_ascii = i;
    if (!scan.valid_utf8) {
      ++i;
      continue;
    }
    // One multi-byte sequence: its length from the lead byte, the range its second byte must fall in
    // (which rules out overlong forms, surrogates and values above U+10FFFF), then continuation bytes.
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    }
    bool ok = length != 0 && i + length <= n && s[i + 1] >= low && s[i + 1] <= high;
    for (std::size_t k = 2; ok && k < length; ++k) ok = (s[i + k] & 0xC0) == 0x80;
    if (!ok) {
      scan.valid_utf8 = false;
      ++i;
      continue;
    }
    i += length;
  }
  return scan;
}

// The first byte at or after `from` above ASCII or a vertical tab (bytes on whose lines RE2's reading of a
// pattern as written is not the exact one); the size when there is none. Sixteen bytes at a time.
std::size_t next_non_ascii(std::string_view text, std::size_t from) {
  std::size_t i = from;
#if defined(__SSE2__)
  const __m128i vt = _mm_set1_epi8('\x0B');
  for (; i + 16 <= text.size(); i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
    if ((_mm_movemask_epi8(v) | _mm_movemask_epi8(_mm_cmpeq_epi8(v, vt))) != 0) break;
  }
#endif
  while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80 && text[i] != '\x0B') ++i;
  return i;
}

// Where the first byte above ASCII is; the size when there is none. Sixteen bytes at a time.
std::size_t first_above_ascii(std::string_view text) {
  std::size_t i = 0;
#if defined(__SSE2__)
  for (; i + 16 <= text.size(); i += 16)
    if (_mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i))) != 0) break;
#endif
  while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) ++i;
  return i;
}

// The text the engines read of bytes that are not valid UTF-8: each invalid sequence (as the lossy
// repair reads them) becomes one 0xFF byte, which no engine matches with any class, '.' or literal, where
// a U+FFFD would pass for a non-word, non-space, non-digit character; lines and offsets of characters stay
// those of the repaired text.
std::string marked_invalid(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    const std::size_t at = pos;
    if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
      out += bytes[pos++];
      continue;
    }
    const char32_t c = unicode::next_scalar(bytes, pos);
    const std::string_view read = bytes.substr(at, pos - at);
    if (c == 0xFFFD && read != "\xEF\xBF\xBD")
      out += '\xFF';
    else
      out += read;
  }
  return out;
}

// A piece of marked text as it is shown: each mark becomes U+FFFD, as the repair has it.
std::string shown_piece(std::string_view piece, bool marked) {
  if (!marked || piece.find('\xFF') == std::string_view::npos) return std::string(piece);
  std::string out;
  out.reserve(piece.size() + 8);
  for (const char c : piece) {
    if (c == '\xFF')
      out += "\xEF\xBF\xBD";
    else
      out += c;
  }
  return out;
}

// The first `limit` characters, and whether anything was cut.
std::pair<std::string, bool> first_chars(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return {std::string(text), false};  // a byte is at most one character
  std::size_t pos = 0;
  for (std::size_t n = 0; n < limit && pos < text.size(); ++n) unicode::next_scalar(text, pos);
  return {std::string(text.substr(0, pos)), pos < text.size()};
}

// Successive non-overlapping matches, stepping one character past an empty match; at most `limit`.
std::vector<std::pair<std::size_t, std::size_t>> all_matches(const GrepPattern& pattern, std::string_view text,
                                                            std::uint64_t limit) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  std::size_t pos = 0;
  std::size_t begin = 0, end = 0;
  while (pos <= text.size() && out.size() < limit) {
    if (!pattern.find(text, pos, begin, end)) break;
    out.emplace_back(begin, end);
    if (end > begin) {
      pos = end;
    } else {
      if (end >= text.size()) break;
      std::size_t next = end;
      unicode::next_scalar(text, next);
      pos = next;
    }
  }
  return out;
}

// One line of a file: its 0-based index, its text [begin, end) without the '\n' (and a '\r' before it),
// and where the next line starts.
struct Line {
  std::uint64_t index = 0;
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t next = 0;
};

Line line_from(std::string_view text, std::size_t begin, std::uint64_t index) {
  const void* nl = std::memchr(text.data() + begin, '\n', text.size() - begin);
  Line line{index, begin, text.size(), text.size()};
  if (nl) {
    line.end = static_cast<std::size_t>(static_cast<const char*>(nl) - text.data());
    line.next = line.end + 1;
    if (line.end > begin && text[line.end - 1] == '\r') --line.end;
  }
  return line;
}

// The line before `line` (which must not be the first).
Line line_before(std::string_view text, const Line& line) {
  const std::size_t nl = line.begin - 1;
  const void* previous = nl == 0 ? nullptr : ::memrchr(text.data(), '\n', nl);
  const std::size_t begin = previous ? static_cast<std::size_t>(static_cast<const char*>(previous) - text.data()) + 1 : 0;
  return line_from(text, begin, line.index - 1);
}

// Where the line holding byte `at` starts, looking no further back than `floor` (a line start).
std::size_t line_start(std::string_view text, std::size_t floor, std::size_t at) {
  const void* nl = at > floor ? ::memrchr(text.data() + floor, '\n', at - floor) : nullptr;
  return nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) + 1 : floor;
}

// Finds `literal` by its rarest byte (memchr runs far faster than any substring search), checking the
// whole literal around each hit.
class LiteralFinder {
 public:
  explicit LiteralFinder(std::string_view literal) : literal_(literal) {
    for (std::size_t i = 1; i < literal_.size(); ++i)
      if (grep_byte_rank(static_cast<unsigned char>(literal_[i])) < grep_byte_rank(static_cast<unsigned char>(literal_[rare_])))
        rare_ = i;
  }
  std::size_t find(std::string_view text, std::size_t pos) const {
    const char wanted = literal_[rare_];
    for (std::size_t from = pos + rare_; from < text.size();) {
      const void* hit = std::memchr(text.data() + from, wanted, text.size() - from);
      if (!hit) return std::string_view::npos;
      const auto at = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
      const std::size_t start = at - rare_;
      if (start + literal_.size() <= text.size() &&
          std::memcmp(text.data() + start, literal_.data(), literal_.size()) == 0)
        return start;
      from = at + 1;
    }
    return std::string_view::npos;
  }

 private:
  std::string_view literal_;
  std::size_t rare_ = 0;
};

// The matching lines of a single-class pattern (`\w+`, `[0-9]`): a line matches when it holds a byte that
// is a member alone, so the engine, whose fixed cost per call is most of the time on text where nearly
// every line matches, runs only on lines holding a byte that only it can judge (above ASCII, '\r').
template <class Take>
void for_each_class_line(const GrepPattern& pattern, const std::uint8_t* says, std::string_view text,
                         Take&& take) {
  // The table with line feeds marked, so that one scan over the bytes both finds the next byte that
  // settles a line and counts the lines it passes.
  constexpr std::uint8_t kFeed = 3;
  std::uint8_t scan[256];
  std::memcpy(scan, says, sizeof scan);
  scan[static_cast<unsigned char>('\n')] = kFeed;
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::uint64_t index = 0;  // of the line that starts at `start`
  std::size_t pos = 0;
  while (pos < n) {
    std::size_t start = pos;
    std::size_t at = pos;
    std::uint8_t said = kClassByteNone;
    for (; at < n; ++at) {
      said = scan[s[at]];
      if (said == kClassByteNone) continue;
      if (said != kFeed) break;
      ++index;
      start = at + 1;
    }
    if (at == n) return;
    const void* nl = std::memchr(s + at, '\n', n - at);
    Line line{index, start, nl ? static_cast<std::size_t>(static_cast<const unsigned char*>(nl) - s) : n, n};
    if (nl) {
      line.next = line.end + 1;
      if (line.end > start && s[line.end - 1] == '\r') --line.end;
    }
    pos = line.next;
    ++index;
    if (said == kClassByteAsk) {
      // A member byte later on the line decides, or else the engine does; a '\r' that ends the line is
      // no part of it.
      bool settled = false;
      for (std::size_t k = at + 1; k < line.end && !settled; ++k) settled = says[s[k]] == kClassByteMatch;
      if (!settled && (at >= line.end || !pattern.matches_between(text, start, line.end))) continue;
    }
    if (!take(line)) return;
  }
}

// The matching lines of a pattern that is one class under a counted repeat (`[^\W_]{12}`): a line matches
// when it holds that many member bytes in a row, so the engine runs only on a line that does not and holds
// a byte only it can judge (above ASCII, a vertical tab, a carriage return other than the one that ends the
// line).
template <class Take>
void for_each_class_run_line(const GrepPattern& pattern, const GrepPattern::ClassRun& run,
                             std::string_view text, Take&& take) {
  // The table with line feeds marked, so that the loop over the bytes leaves only for a line's end, a byte
  // only the engine can judge, or a run long enough; members and others are told apart without a branch
  // (which text mixes too finely to predict).
  constexpr std::uint8_t kFeed = 3;
  std::uint8_t scan[256];
  std::memcpy(scan, run.table.data(), sizeof scan);
  scan[static_cast<unsigned char>('\n')] = kFeed;
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::uint64_t index = 0;
  for (std::size_t pos = 0; pos < n; ++index) {
    std::size_t at = pos, in_row = 0;
    bool ask = false, matched = false;
    for (; at < n; ++at) {
      const std::uint8_t says = scan[s[at]];
      in_row = (in_row + 1) & (std::size_t{0} - static_cast<std::size_t>(says == kClassByteMatch));
      if (says < kClassByteAsk && in_row < run.least) continue;
      if (in_row >= run.least) {
        matched = true;
        break;
      }
      if (says == kFeed) break;
      if (!(s[at] == '\r' && (at + 1 == n || s[at + 1] == '\n'))) ask = true;
    }
    const void* nl = matched ? std::memchr(s + at, '\n', n - at) : at < n ? s + at : nullptr;
    Line line{index, pos, nl ? static_cast<std::size_t>(static_cast<const unsigned char*>(nl) - s) : n, n};
    if (nl) {
      line.next = line.end + 1;
      if (line.end > pos && s[line.end - 1] == '\r') --line.end;
    }
    pos = line.next;
    if ((matched || (ask && pattern.matches_between(text, line.begin, line.end))) && !take(line)) return;
  }
}

// The matching lines of a pattern that is a short run of single characters: each occurrence of its anchor
// (a run of its literals) is checked against the run's tables and word edges in place, and only a line where
// a byte above ASCII (or a vertical tab, a carriage return) sits in the run or beside an edge of its ends
// goes to the engine.
template <class Take>
void for_each_fixed_run_line(const GrepPattern& pattern, const GrepPattern::FixedRun& run, std::string_view text,
                             Take&& take) {
  const std::size_t width = run.tables.size();
  const std::size_t k = run.anchor;
  const std::string_view anchor = run.anchor_text;
  if (anchor.empty()) return;
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  const auto word = [](unsigned char b) { return std::isalnum(b) || b == '_'; };
  // What the run's word edges say of a place where every position holds a member: the bytes inside the run
  // are ASCII then, and only a byte above ASCII beside its ends leaves an edge to the engine.
  const auto edges_say = [&](std::size_t start) {
    std::uint8_t says = kClassByteMatch;
    for (std::size_t j = 0; j <= width; ++j) {
      const std::uint8_t edge = run.edges[j];
      if (edge == kRunEdgeNone) continue;
      const std::size_t before_at = start + j;  // the byte after the edge; the one before it is before_at - 1
      bool before = false, after = false;
      if (before_at > 0) {
        if (s[before_at - 1] >= 0x80) {
          says = kClassByteAsk;
          continue;
        }
        before = word(s[before_at - 1]);
      }
      if (before_at < n) {
        if (s[before_at] >= 0x80) {
          says = kClassByteAsk;
          continue;
        }
        after = word(s[before_at]);
      }
      if ((before != after) != (edge == kRunEdgeBoundary)) return kClassByteNone;
    }
    return says;
  };
  std::uint64_t index = 0;
  std::size_t counted = 0;
  // `from`: where the anchor may start next.
  for (std::size_t from = k; from < n;) {
    std::size_t at = 0;
    bool sure = true;  // the anchor's text is at `at`
    if (run.anchor_finder) {
      const std::size_t found = run.anchor_finder->find(text, from);
      if (found == std::string_view::npos) return;
      // A scan that failed names a place without the text: that line goes to the engine.
      at = found + 1 >= from + anchor.size() ? found + 1 - anchor.size() : from;
      sure = at + anchor.size() <= n && std::memcmp(s + at, anchor.data(), anchor.size()) == 0;
      if (!sure) at = std::min(found, n - 1);
    } else {
      const void* hit = std::memchr(s + from, anchor[0], n - from);
      if (!hit) return;
      at = static_cast<std::size_t>(static_cast<const unsigned char*>(hit) - s);
    }
    from = at + 1;
    std::uint8_t says = kClassByteAsk;
    if (sure) {
      if (at < k || at - k + width > n) continue;
      const std::size_t start = at - k;
      // Outwards from the anchor on each side, up to the first byte that is not a member: a byte that is
      // no member is a definite miss (every byte before it on that side was one character), one above ASCII
      // leaves the characters' places unknown.
      const auto side = [&](std::size_t j, int step) {
        for (; j < width; j += static_cast<std::size_t>(step)) {
          const std::uint8_t b = run.tables[j][s[start + j]];
          if (b != kClassByteMatch) return b;
        }
        return kClassByteMatch;
      };
      const std::uint8_t left = k > 0 ? side(k - 1, -1) : kClassByteMatch;
      const std::uint8_t right = side(k + anchor.size(), 1);
      if (left == kClassByteNone || right == kClassByteNone) continue;
      says = left == kClassByteAsk || right == kClassByteAsk ? kClassByteAsk : edges_say(start);
      if (says == kClassByteNone) continue;
    }
    // The anchor's line: a place that matches lies on it (a byte above ASCII left of the anchor may hide a
    // line break in the run's width).
    const std::size_t line_begin = line_start(text, counted, at);
    const void* nl = std::memchr(s + at, '\n', n - at);
    const std::size_t stop = nl ? static_cast<std::size_t>(static_cast<const unsigned char*>(nl) - s) : n;
    if (says == kClassByteAsk && !pattern.matches_between(text, line_begin, stop)) {
      from = stop + 1;
      continue;
    }
    index += count_line_feeds(text.data() + counted, text.data() + line_begin);
    counted = line_begin;
    const Line line = line_from(text, line_begin, index);
    if (!take(line)) return;
    from = line.next + k;
  }
}

// The matching lines of `text` in order, handed to `take` until it answers false. The whole text is
// searched at once and each match found is widened to its line; files with "\r\n" endings, and patterns
// that need a line alone, are matched one line at a time.
template <class Take>
void for_each_matching_line(const GrepPattern& pattern, std::string_view text, std::size_t above_ascii,
                            bool carriage_return, Take&& take) {
  if (const std::uint8_t* says = pattern.line_class_bytes(); says != nullptr && pattern.whole_text_lines()) {
    for_each_class_line(pattern, says, text, take);
    return;
  }
  if (const GrepPattern::ClassRun* run = pattern.class_run(); run != nullptr && pattern.whole_text_lines()) {
    for_each_class_run_line(pattern, *run, text, take);
    return;
  }
  // A carriage return before '\n' is not part of its line; only a pure literal cannot tell.
  const bool by_line = !pattern.whole_text_lines() ||
                       (!pattern.pure_literal() && carriage_return);
  if (by_line) {
    std::uint64_t index = 0;
    for (std::size_t pos = 0; pos < text.size(); ++index) {
      const Line line = line_from(text, pos, index);
      const std::string_view alone = text.substr(line.begin, line.end - line.begin);
      if (pattern.matches_between(alone, 0, alone.size()) && !take(line)) return;
      pos = line.next;
    }
    return;
  }
  if (const GrepPattern::FixedRun* run = pattern.fixed_run()) {
    for_each_fixed_run_line(pattern, *run, text, take);
    return;
  }
  const std::string& literal = pattern.literal_folds_case() ? std::string() : pattern.required_literal();
  const LiteralFinder finder(literal);
  // The set scan where there is one (the branches of an alternation, a literal in either case, or the one
  // literal: its scan outruns a search by the literal's rarest byte when that byte is common in the text).
  const LiteralSetFinder* set = pattern.literal_set();
  bool use_literal = !literal.empty() || set != nullptr;
  // An occurrence found is a match: the engine is not asked again.
  const bool exact = pattern.pure_literal() || (set && pattern.literal_set_is_exact());
  std::uint64_t misses = 0, hits = 0;  // lines holding the literal that did or did not match
  std::uint64_t candidates = 0;
  std::uint64_t index = 0;
  std::size_t counted = 0;  // newlines before this offset are in `index`
  std::size_t pos = 0;
  // Runs of lines of ASCII alone (no vertical tab) are read by RE2 as the pattern is written, in one pass
  // each, where that reading is the exact one; a line between them goes to the full engine alone.
  const bool ascii_runs = pattern.has_ascii_reading();
  std::size_t non_ascii = 0;  // the next byte at or after `pos` that ends a run (valid while >= pos)
  bool non_ascii_known = false;
  if (pattern.starts_above_ascii() && !use_literal) {
    if (above_ascii >= text.size()) return;
    pos = line_start(text, 0, above_ascii);
  }
  while (pos < text.size()) {
    std::size_t begin = 0, start = 0;
    if (use_literal) {
      const std::size_t at = set ? set->find(text, pos) : finder.find(text, pos);
      if (at == std::string_view::npos) return;
      start = line_start(text, pos, at);
      const void* nl = std::memchr(text.data() + at, '\n', text.size() - at);
      const std::size_t stop = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) : text.size();
      // A literal that most lines hold costs more than the engine alone (each line it finds is one more
      // engine call): once it shows up more than once a kilobyte, the rest of the file goes to the engine.
      if (!exact && ++candidates >= 64 && stop / candidates < 1024) use_literal = false;
      if (!exact && !pattern.matches_between(text, start, stop)) {
        if (++misses > 32 && misses > 8 * (hits + 1)) use_literal = false;
        pos = stop + 1;
        continue;
      }
      ++hits;
    } else {
      bool found = false;
      if (ascii_runs) {
        if (!non_ascii_known || non_ascii < pos) {
          non_ascii = next_non_ascii(text, pos);
          non_ascii_known = true;
        }
        // The run ends at the line feed before the line of `non_ascii` (the text's end when there is none).
        const std::size_t run_end = non_ascii >= text.size() ? text.size() : line_start(text, pos, non_ascii);
        if (run_end > pos) {
          const std::size_t stop = run_end < text.size() ? run_end - 1 : run_end;
          found = pattern.find_line_ascii(text, pos, stop, begin);
          if (!found) {
            if (run_end >= text.size()) return;
            pos = run_end;
            continue;
          }
        } else {
          // `pos` starts the line of `non_ascii`: that line alone goes to the full engine.
          const void* nl = std::memchr(text.data() + pos, '\n', text.size() - pos);
          const std::size_t stop =
              nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) : text.size();
          if (!pattern.matches_between(text, pos, stop)) {
            if (!nl) return;
            pos = stop + 1;
            continue;
          }
          begin = pos;
          found = true;
        }
      }
      if (!found && !pattern.find_line(text, pos, begin)) return;
      // A match after the final line break sits on no line.
      if (begin == text.size() && text.back() == '\n') return;
      start = line_start(text, pos, begin);
    }
    index += count_line_feeds(text.data() + counted, text.data() + start);
    counted = start;
    const Line line = line_from(text, start, index);
    if (!take(line)) return;
    pos = line.next;
  }
}

// A matching line of the file being searched: its 0-based index and where it starts (a file searched is at
// most GREP_MAX_FILE_BYTES long, so both fit in 32 bits).
struct Hit {
  std::uint32_t index;
  std::uint32_t begin;
};

}  // namespace

std::vector<std::string> split_glob_text(std::string_view text) {
  std::vector<std::string> tokens;
  std::string current;
  auto flush = [&] {
    if (current.empty()) return;
    if (current.find('{') != std::string::npos && current.find('}') != std::string::npos) {
      tokens.push_back(current);
    } else {
      std::size_t start = 0;
      while (start <= current.size()) {
        std::size_t comma = current.find(',', start);
        if (comma == std::string::npos) comma = current.size();
        if (comma > start) tokens.push_back(current.substr(start, comma - start));
        start = comma + 1;
      }
    }
    current.clear();
  };
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t at = pos;
    const char32_t c = unicode::next_scalar(text, pos);
    if (unicode::is_white_space(c)) {
      flush();
    } else {
      current.append(text.substr(at, pos - at));
    }
  }
  flush();
  return tokens;
}

std::string grep_halt_message(GrepHalt why, std::chrono::steady_clock::duration time_limit) {
  switch (why) {
    case GrepHalt::None:
    case GrepHalt::Stopped:
      break;
    case GrepHalt::TimeLimit: {
      const std::string seconds =
          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(time_limit).count());
      return "搜索超过 " + seconds + " 秒，已停止；请缩小搜索路径、glob 或模式。The search ran longer than " + seconds +
             " s and was stopped: narrow the path, the glob or the pattern.";
    }
    case GrepHalt::EngineLimit:
      return "模式过于复杂，超出了匹配引擎的限制；请收窄模式（避免 (a|aa)+、(\\w+\\s?)+ 这类嵌套重复，尤其是在 \\b "
             "之前），或加上字面文本。The pattern is too costly to match exactly: narrow it (no nested "
             "repeats such as (a|aa)+ or (\\w+\\s?)+, least of all before \\b), or anchor it with literal text.";
  }
  return "搜索已停止。The search was stopped.";
}

tl::expected<GrepSearchOutcome, ToolError> run_grep_search(const GrepSearchRequest& request) {
  std::string compile_error;
  auto compiled = GrepPattern::compile(request.pattern, request.case_insensitive, request.multiline, &compile_error);
  if (!compiled) return tl::unexpected(execution_failed("Invalid regex: " + compile_error));
  const GrepPattern& pattern = *compiled;
  GrepWatch& watch = pattern.watch();
  watch.arm(request.stopped, request.time_limit);

  std::vector<GlobMatcher> globs;
  for (const auto& piece : split_glob_text(request.glob)) {
    auto matcher = GlobMatcher::compile(piece, GlobOptions{.backslash_escape = false});
    if (!matcher) {
      return tl::unexpected(execution_failed("Invalid glob '" + piece + "': " + matcher.error().full_text()));
    }
    globs.push_back(std::move(*matcher));
  }

  const bool capped = request.head_limit != 0;
  const std::uint64_t cap = capped ? sat_add(request.head_limit, request.offset) : kMax;
  bool walk_truncated = false;
  std::set<std::string> files;
  std::vector<std::pair<std::string, std::uint64_t>> counts;
  std::vector<Hit> hits;  // of the file being searched, reused between files
  std::uint64_t file_number = 0;
  std::uint64_t last_file_shown = 0;  // the file of the last content line put out; 0 before the first
  std::uint64_t collected = 0;
  GrepSearchOutcome outcome;
  // One content line of file `file` out to the sink (or the outcome), after a separator when the line before
  // it came from another file.
  auto put_line = [&](std::uint64_t file, std::string line) {
    const auto put = [&](std::string text) {
      ++outcome.num_content_lines;
      if (request.content_sink)
        request.content_sink(text);
      else
        outcome.content_lines.push_back(std::move(text));
    };
    if (last_file_shown != 0 && last_file_shown != file) put("--");
    last_file_shown = file;
    put(std::move(line));
  };
  auto note_skipped = [&](const std::string& shown) {
    if (outcome.skipped_names.size() < GREP_SKIPPED_NAMES_SHOWN) outcome.skipped_names.push_back(shown);
  };

  FileBytes bytes;
  std::string lossy;

  bool marked = false;  // `text` holds marks for invalid sequences

  WalkGaps gaps;
  walk_ignoring(request.search_path, [&](const WalkEntry& entry) {
    if (watch.poll()) return false;
    if (entry.kind != WalkEntryKind::File) return true;
    std::optional<std::string> shown_text;
    const auto shown_path = [&]() -> const std::string& {
      if (!shown_text) shown_text = display_path(entry.text, request.workspace_root);
      return *shown_text;
    };
    switch (request.mode) {
      case GrepOutputMode::FilesWithMatches:
        if (capped && files.size() >= cap) return walk_truncated = true, false;
        break;
      case GrepOutputMode::Count:
        if (capped && counts.size() >= cap) return walk_truncated = true, false;
        break;
      case GrepOutputMode::Content:
        if (walk_truncated) return false;
        break;
    }
    if (!globs.empty()) {
      bool passes = false;
      for (const auto& g : globs) passes = passes || g.matches(shown_path());
      if (!passes) return true;
    }
    // Reads the file, or its first `head` bytes, or the rest of it; false when it is not searched (too
    // large, unreadable).
    SearchedFile file;
    const auto searchable = [&](ReadResult read) {
      switch (read) {
        case ReadResult::Read: return true;
        case ReadResult::TooLarge:
          ++outcome.skipped_too_large;
          note_skipped(shown_path());
          return false;
        case ReadResult::Unreadable: return false;
      }
      return false;
    };
    const bool head_first = request.mode == GrepOutputMode::FilesWithMatches && !request.multiline;
    if (!searchable(file.open(entry, bytes, head_first ? kHeadBytes : SIZE_MAX))) return true;
    if (looks_binary_prefix(bytes.view())) {
      ++outcome.skipped_binary;
      note_skipped(shown_path());
      return true;
    }
    ++outcome.files_searched;
    std::string_view text = bytes.view();
    // Where the line of the first match in the bytes as they are ends (past its '\n'); 0 when none.
    const auto first_match_through = [&](std::string_view t) {
      std::size_t through = 0;
      // A pattern whose matches begin above ASCII skips the text before the first such byte.
      const std::size_t high = pattern.starts_above_ascii() ? first_above_ascii(t) : 0;
      for_each_matching_line(pattern, t, high, false, [&](const Line& line) {
        through = line.next;
        return false;
      });
      return through;
    };
    // A match stands when everything up to the end of its line is valid UTF-8 without a carriage return,
    // which is then the same text the repaired file starts with.
    const auto clean_through = [&](std::size_t through) {
      const TextScan head = scan_text(text.substr(0, through));
      return head.valid_utf8 && !head.carriage_return;
    };
    if (head_first && !file.whole()) {
      // A match in the head stands when its line ends there too (a pattern may read the line's end).
      const std::size_t through = first_match_through(text);
      if (through > 0 && text[through - 1] == '\n' && clean_through(through)) {
        files.insert(shown_path());
        return true;
      }
      if (!searchable(file.rest(bytes))) return true;
      text = bytes.view();
    }
    // A literal of valid text is found in the bytes exactly where the repaired text holds it, so the
    // modes that show no text need no repair for one.
    const bool shows_no_text = request.mode != GrepOutputMode::Content && pattern.pure_literal() &&
                               pattern.required_literal().find("\xEF\xBF\xBD") == std::string::npos;
    // Most files hold none of the texts a match needs: one scan for them settles such a file, before the
    // pass that checks its bytes for repair (a pure literal is searched without that pass anyway).
    if (!request.multiline && !shows_no_text && pattern.ruled_out(text)) return true;
    if (request.mode == GrepOutputMode::FilesWithMatches && !request.multiline) {
      // Most files that match do so early: the bytes are searched as they are, and a clean match stands.
      // Otherwise the whole file takes the full road below.
      const std::size_t through = first_match_through(text);
      if (through > 0) {
        if (clean_through(through)) {
          files.insert(shown_path());
          return true;
        }
      } else {
        // No match in the bytes is the answer when they are the repaired text already, and for a literal of
        // valid text always.
        if (pattern.pure_literal() && pattern.required_literal().find("\xEF\xBF\xBD") == std::string::npos)
          return true;
        const TextScan all = scan_text(text);
        if (all.valid_utf8 && !all.carriage_return) return true;
      }
    }
    TextScan scan;
    if (shows_no_text) {
      scan.above_ascii = text.size();
    } else {
      scan = scan_text(text);
    }
    const std::size_t above_ascii = scan.above_ascii;
    const bool carriage_return = scan.carriage_return;
    marked = !scan.valid_utf8;
    if (marked) {
      lossy = marked_invalid(bytes.view());
      text = lossy;
    }
    const std::uint64_t remaining = capped ? sat_sub(cap, collected) : kMax;

    switch (request.mode) {
      case GrepOutputMode::FilesWithMatches: {
        bool found = false;
        if (request.multiline) {
          found = pattern.matches_between(text, 0, text.size());
        } else {
          for_each_matching_line(pattern, text, above_ascii, carriage_return, [&](const Line&) { return !(found = true); });
        }
        if (found) files.insert(shown_path());
        break;
      }
      case GrepOutputMode::Count: {
        std::uint64_t n = 0;
        if (request.multiline) {
          n = all_matches(pattern, text, kMax).size();
        } else {
          for_each_matching_line(pattern, text, above_ascii, carriage_return, [&](const Line&) { return ++n, true; });
        }
        if (n > 0) counts.emplace_back(shown_path(), n);
        break;
      }
      case GrepOutputMode::Content: {
        const std::string& shown = shown_path();
        ++file_number;
        // The results of the page are the matches from number `offset` on (the walk gathers no more than
        // the cap), so what the page keeps of a file is known once the file is searched: its lines go out
        // then, and nothing of the answer waits for the end of the walk.
        const auto first_on_page = [&](std::size_t kept) {
          return collected >= request.offset
                     ? std::size_t{0}
                     : static_cast<std::size_t>(std::min<std::uint64_t>(kept, request.offset - collected));
        };
        if (request.multiline) {
          auto matches = all_matches(pattern, text, sat_add(remaining, 1));
          if (matches.size() > remaining) {
            walk_truncated = true;
            matches.resize(remaining);
          }
          const std::size_t page_from = first_on_page(matches.size());
          std::vector<std::uint64_t> line_of(matches.size());
          std::uint64_t line_index = 0;
          std::size_t counted = 0;
          for (std::size_t k = 0; k < matches.size(); ++k) {
            line_index += count_line_feeds(text.data() + counted, text.data() + matches[k].first);
            counted = matches[k].first;
            line_of[k] = line_index;
          }
          // A match before the page stays when it falls in the window of the page's first match.
          const std::uint64_t low =
              page_from < matches.size() ? sat_sub(line_of[page_from], request.before_context) : kMax;
          for (std::size_t k = 0; k < matches.size() && page_from < matches.size(); ++k) {
            if (k < page_from && line_of[k] < low) continue;
            const auto& [begin, end] = matches[k];
            auto [snippet, cut] =
                first_chars(shown_piece(text.substr(begin, end - begin), marked), GREP_TEXT_CHAR_LIMIT);
            if (cut) snippet += "...";
            std::string out = shown + ":";
            if (request.line_numbers) out += std::to_string(line_of[k] + 1) + ":";
            put_line(file_number, out + snippet);
          }
          collected += matches.size();
          break;
        }
        hits.clear();
        const std::uint64_t wanted = sat_add(remaining, 1);
        if (wanted > 0) {
          for_each_matching_line(pattern, text, above_ascii, carriage_return, [&](const Line& line) {
            hits.push_back(
                Hit{static_cast<std::uint32_t>(line.index), static_cast<std::uint32_t>(line.begin)});
            return hits.size() < wanted;
          });
        }
        if (hits.size() > remaining) {
          walk_truncated = true;
          hits.resize(remaining);
        }
        if (hits.empty()) break;
        const std::size_t page_from = first_on_page(hits.size());
        const auto is_hit = [&](std::uint64_t index) {
          return std::binary_search(hits.begin(), hits.end(), Hit{static_cast<std::uint32_t>(index), 0},
                                    [](const Hit& a, const Hit& b) { return a.index < b.index; });
        };
        const auto emit = [&](const Line& line, bool is_match) {
          std::string out = shown + (is_match ? ":" : "-");
          if (request.line_numbers) out += std::to_string(line.index + 1) + ":";
          out += first_chars(shown_piece(text.substr(line.begin, line.end - line.begin), marked),
                             GREP_TEXT_CHAR_LIMIT)
                     .first;
          put_line(file_number, std::move(out));
        };
        std::uint64_t next_index = 0;  // lines below this were output already
        Line cursor;                   // the last line output
        std::size_t later = 0;         // the first hit not yet reached by the forward walk
        bool any = false;
        for (std::size_t k = page_from; k < hits.size(); ++k) {
          const Line m = line_from(text, hits[k].begin, hits[k].index);
          if (!any || m.index >= next_index) {
            const std::uint64_t first = std::max(sat_sub(m.index, request.before_context), next_index);
            // The lines before are walked back to the first one shown, then shown forwards; a match before
            // the page may be among them.
            Line l = m;
            while (l.index > first) l = line_before(text, l);
            while (l.index < m.index) {
              emit(l, is_hit(l.index));
              l = line_from(text, l.next, l.index + 1);
            }
            emit(m, true);
            cursor = m;
            next_index = m.index + 1;
            any = true;
          }
          later = std::max(later, k + 1);
          const std::uint64_t last = sat_add(m.index, request.after_context);
          while (cursor.index < last && cursor.next < text.size()) {
            cursor = line_from(text, cursor.next, cursor.index + 1);
            while (later < hits.size() && hits[later].index < cursor.index) ++later;
            emit(cursor, later < hits.size() && hits[later].index == cursor.index);
            next_index = cursor.index + 1;
          }
        }
        collected += hits.size();
        break;
      }
    }
    return true;
  }, &gaps);
  outcome.folders_not_searched = gaps.folders;
  for (const auto& folder : gaps.first) {
    std::string shown = display_path(folder, request.workspace_root);
    outcome.unsearched_folders.push_back(shown.empty() ? std::string(".") : std::move(shown));
  }

  // A search that ended early has no answer: what it collected covers part of the tree, or (past an
  // engine limit) could not be read exactly.
  if (watch.halted()) return tl::unexpected(execution_failed(grep_halt_message(watch.reason(), request.time_limit)));

  std::uint64_t total = 0;
  switch (request.mode) {
    case GrepOutputMode::FilesWithMatches: total = files.size(); break;
    case GrepOutputMode::Count: total = counts.size(); break;
    case GrepOutputMode::Content:
      total = collected;
      break;
  }
  const std::uint64_t start = std::min(total, request.offset);
  const std::uint64_t end =
      capped && sat_add(start, request.head_limit) <= total ? start + request.head_limit : total;

  switch (request.mode) {
    case GrepOutputMode::FilesWithMatches: {
      auto it = files.begin();
      std::advance(it, static_cast<std::ptrdiff_t>(start));
      for (std::uint64_t i = start; i < end; ++i, ++it) outcome.filenames.push_back(*it);
      break;
    }
    case GrepOutputMode::Count:
      for (std::uint64_t i = start; i < end; ++i) {
        outcome.count_lines.push_back(counts[i].first + ":" + std::to_string(counts[i].second));
        outcome.num_matches += counts[i].second;
      }
      break;
    case GrepOutputMode::Content:
      break;  // its lines went out file by file
  }
  outcome.truncated = capped && (walk_truncated || (end - start) < sat_sub(total, request.offset));
  if (outcome.truncated) outcome.applied_limit = request.head_limit;
  if (request.offset != 0) outcome.applied_offset = request.offset;
  return outcome;
}

}  // namespace tarvo::runtime::tools::file
