#include "logging/redact_reading.h"

#include <algorithm>
#include <cstdint>
#include <functional>

#include <zlib.h>

#include "common/base64.h"
#include "common/unicode.h"

namespace tarvo::logging::redact {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::uint32_t> hex_at(std::string_view text, std::size_t i, std::size_t digits) {
  if (i + digits > text.size()) return std::nullopt;
  std::uint32_t value = 0;
  for (std::size_t k = 0; k < digits; ++k) {
    const int d = hex_digit(text[i + k]);
    if (d < 0) return std::nullopt;
    value = value * 16 + static_cast<std::uint32_t>(d);
  }
  return value;
}

bool is_upper_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The named entities a text uses for the characters of a credential's form.
struct NamedEntity {
  std::string_view name;
  char32_t scalar;
};
constexpr NamedEntity kNamedEntities[] = {
    {"amp", '&'},      {"lt", '<'},      {"gt", '>'},      {"quot", '"'},     {"apos", '\''},
    {"equals", '='},   {"colon", ':'},   {"semi", ';'},    {"comma", ','},    {"period", '.'},
    {"sol", '/'},      {"bsol", '\\'},   {"lowbar", '_'},  {"hyphen", '-'},   {"dash", '-'},
    {"minus", '-'},    {"plus", '+'},    {"num", '#'},     {"percnt", '%'},   {"excl", '!'},
    {"quest", '?'},    {"lpar", '('},    {"rpar", ')'},    {"lsqb", '['},     {"rsqb", ']'},
    {"lcub", '{'},     {"rcub", '}'},    {"ast", '*'},     {"commat", '@'},   {"dollar", '$'},
    {"grave", '`'},    {"Tab", '\t'},    {"NewLine", '\n'}, {"nbsp", 0xA0},   {"shy", 0xAD},
    {"ensp", 0x2002},  {"emsp", 0x2003}, {"thinsp", 0x2009}, {"zwsp", 0x200B}, {"zwnj", 0x200C},
    {"zwj", 0x200D},
};

// An HTML entity at `i` (its "&"): the scalar and its length.
std::optional<std::pair<char32_t, std::size_t>> entity_at(std::string_view text, std::size_t i) {
  std::size_t j = i + 1;
  if (j < text.size() && text[j] == '#') {
    ++j;
    const bool hex = j < text.size() && (text[j] == 'x' || text[j] == 'X');
    if (hex) ++j;
    const std::size_t digits = j;
    std::uint32_t value = 0;
    while (j < text.size() && j - digits < 8) {
      const int d = hex ? hex_digit(text[j]) : (text[j] >= '0' && text[j] <= '9' ? text[j] - '0' : -1);
      if (d < 0) break;
      value = value * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
      ++j;
    }
    if (j == digits || value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
    if (j < text.size() && text[j] == ';') ++j;
    return std::pair{static_cast<char32_t>(value), j - i};
  }
  std::size_t end = j;
  while (end < text.size() && end - j < 8 &&
         ((text[end] >= 'a' && text[end] <= 'z') || (text[end] >= 'A' && text[end] <= 'Z')))
    ++end;
  if (end >= text.size() || text[end] != ';') return std::nullopt;
  const std::string_view name = text.substr(j, end - j);
  for (const auto& e : kNamedEntities)
    if (e.name == name) return std::pair{e.scalar, end + 1 - i};
  return std::nullopt;
}

// What a scalar outside ASCII reads as: nothing (invisible), one ASCII byte, or itself (none).
enum class Look { kItself, kNothing, kAscii };
Look look_of(char32_t c, char& ascii) {
  switch (c) {
    case 0xAD:    // soft hyphen
    case 0x200B:  // zero-width space, non-joiner, joiner
    case 0x200C:
    case 0x200D:
    case 0x034F:  // combining grapheme joiner
    case 0x180E:  // Mongolian vowel separator
    case 0x2060:  // word joiner, invisible operators
    case 0x2061:
    case 0x2062:
    case 0x2063:
    case 0x2064:
    case 0xFEFF:  // zero-width no-break space
      return Look::kNothing;
    default:
      break;
  }
  if (c >= 0xFF01 && c <= 0xFF5E) {
    ascii = static_cast<char>(c - 0xFEE0);
    return Look::kAscii;
  }
  if (c >= 0x80 && unicode::is_white_space(c)) {
    ascii = ' ';
    return Look::kAscii;
  }
  return Look::kItself;
}

class Reader {
 public:
  Reader(std::string_view text, const ReadText* outer, ReadingRules rules)
      : text_(text), outer_(outer), rules_(rules) {}

  // Whether the layer reads otherwise than `text`, found without writing the reading out: it holds two
  // positions a byte, and a text whose backslashes escape nothing (JSON's \" in a log line) would have
  // them written and thrown away. The steps are the same as `run`'s, so the answer is too.
  bool changes() {
    probing_ = true;
    std::size_t i = 0;
    while (i < text_.size() && !changed_) i = step(i);
    probing_ = false;
    const bool changed = changed_;
    changed_ = false;
    return changed;
  }

  std::optional<ReadText> run() {
    out_.text.reserve(text_.size());
    out_.from.reserve(text_.size() + 1);
    out_.to.reserve(text_.size());
    std::size_t i = 0;
    while (i < text_.size()) i = step(i);
    out_.from.push_back(outer_ ? outer_->from[text_.size()] : text_.size());
    if (!changed_) return std::nullopt;
    return std::move(out_);
  }

 private:
  std::size_t begin_of(std::size_t i) const { return outer_ ? outer_->from[i] : i; }
  std::size_t end_of(std::size_t j) const { return outer_ ? outer_->to[j - 1] : j; }

  // `bytes` read from [i, j).
  void emit(std::size_t i, std::size_t j, std::string_view bytes) {
    if (probing_) return;
    // Joined, a value cut by a blank or a line break (written as one or decoded from an escape) reads as
    // one run.
    if (rules_.join_lines && bytes.size() == 1 &&
        (bytes[0] == ' ' || bytes[0] == '\t' || bytes[0] == '\n' || bytes[0] == '\r'))
      return;
    for (const char b : bytes) {
      out_.text += b;
      out_.from.push_back(begin_of(i));
      out_.to.push_back(end_of(j));
    }
  }
  void emit_scalar(std::size_t i, std::size_t j, char32_t c) {
    std::string bytes;
    append_utf8(bytes, c);
    emit_read(i, j, c, bytes);
  }
  // A decoded scalar is read again for its look (an entity of a full-width letter, of a no-break space).
  void emit_read(std::size_t i, std::size_t j, char32_t c, std::string_view bytes) {
    char ascii = 0;
    switch (c < 0x80 ? Look::kItself : look_of(c, ascii)) {
      case Look::kNothing:
        return;
      case Look::kAscii:
        if (!(rules_.join_lines && ascii == ' ')) emit(i, j, std::string_view(&ascii, 1));
        return;
      case Look::kItself:
        emit(i, j, bytes);
        return;
    }
  }

  std::size_t step(std::size_t i) {
    const char c = text_[i];
    if (c == '%') return percent(i);
    if (c == '&') {
      if (const auto entity = entity_at(text_, i)) {
        changed_ = true;
        if (!(rules_.join_lines && (entity->first == '\n' || entity->first == '\r')))
          emit_scalar(i, i + entity->second, entity->first);
        return i + entity->second;
      }
    } else if (c == '\\') {
      return backslashes(i);
    } else if (c == '\0') {
      changed_ = true;
      return i + 1;
    } else if ((c == '"' || c == '\'') && rules_.join_lines) {
      if (const std::size_t joined = joined_strings_end(i)) {
        changed_ = true;
        return joined;
      }
    } else if ((c == ' ' || c == '\t') && rules_.join_lines) {
      // A value cut by a space or a tab reads as one run, as one cut by a line break does.
      changed_ = true;
      return i + 1;
    } else if ((c == '\r' || c == '\n') && rules_.join_lines) {
      changed_ = true;
      return i + 1;
    } else if (c == '=' && rules_.quoted_printable) {
      if (i + 2 < text_.size() && is_upper_hex(text_[i + 1]) && is_upper_hex(text_[i + 2])) {
        changed_ = true;
        const char byte = static_cast<char>(*hex_at(text_, i + 1, 2));
        emit(i, i + 3, std::string_view(&byte, 1));
        return i + 3;
      }
      if (text_.compare(i, 3, "=\r\n") == 0 || text_.compare(i, 2, "=\n") == 0) {
        changed_ = true;
        return i + (text_[i + 1] == '\r' ? 3 : 2);
      }
    } else if (static_cast<unsigned char>(c) >= 0x80) {
      std::size_t next = i;
      const char32_t scalar = unicode::next_scalar(text_, next);
      char ascii = 0;
      const Look look = scalar == 0xFFFD ? Look::kItself : look_of(scalar, ascii);
      if (look != Look::kItself) {
        changed_ = true;
        if (look == Look::kAscii && !(rules_.join_lines && ascii == ' ')) emit(i, next, std::string_view(&ascii, 1));
        return next;
      }
      emit(i, next, text_.substr(i, next - i));
      return next;
    }
    emit(i, i + 1, text_.substr(i, 1));
    return i + 1;
  }

  // "%HH" and "%uHHHH", also behind "25"s: "%2573" and "%252573" read as "s" at once, however deep the
  // encoding.
  std::size_t percent(std::size_t i) {
    std::size_t j = i + 1;
    std::size_t last_25 = 0;
    for (;;) {
      if (j < text_.size() && (text_[j] == 'u' || text_[j] == 'U')) {
        if (const auto unit = hex_at(text_, j + 1, 4); unit && (*unit < 0xD800 || *unit > 0xDFFF)) {
          changed_ = true;
          if (*unit != 0) emit_scalar(i, j + 5, *unit);
          return j + 5;
        }
      }
      if (text_.compare(j, 2, "25") != 0) break;
      j += 2;
      last_25 = j;
      if (const auto byte = hex_at(text_, j, 2)) {
        // "%2525" + "41": the byte behind all of them.
        if (text_.compare(j, 2, "25") != 0) {
          changed_ = true;
          const char b = static_cast<char>(*byte);
          emit(i, j + 2, std::string_view(&b, 1));
          return j + 2;
        }
      }
    }
    if (last_25 == 0) {
      if (const auto byte = hex_at(text_, i + 1, 2)) {
        changed_ = true;
        const char b = static_cast<char>(*byte);
        emit(i, i + 3, std::string_view(&b, 1));
        return i + 3;
      }
      emit(i, i + 1, "%");
      return i + 1;
    }
    // A "%" encoded once or more, with no byte behind it.
    changed_ = true;
    emit(i, last_25, "%");
    return last_25;
  }

  // What a backslash escape at `at` (the letter behind its backslashes) decodes to: "\\uHHHH" (a surrogate
  // pair joined), "\\u{H…}", "\\xHH" and octal "\\ooo"; the scalar and the end of the escape. A zero reads as
  // nothing, as a zero byte does.
  std::optional<std::pair<char32_t, std::size_t>> escape_at(std::size_t at) const {
    if (at >= text_.size()) return std::nullopt;
    const char next = text_[at];
    if (next == 'x') {
      if (const auto byte = hex_at(text_, at + 1, 2)) return std::pair{static_cast<char32_t>(*byte), at + 3};
      return std::nullopt;
    }
    if (next >= '0' && next <= '7') {
      std::uint32_t value = 0;
      std::size_t j = at;
      while (j < text_.size() && j - at < 3 && text_[j] >= '0' && text_[j] <= '7' && value * 8 + (text_[j] - '0') <= 0xFF)
        value = value * 8 + static_cast<std::uint32_t>(text_[j++] - '0');
      return std::pair{static_cast<char32_t>(value), j};
    }
    if (next != 'u') return std::nullopt;
    if (at + 1 < text_.size() && text_[at + 1] == '{') {
      std::uint32_t value = 0;
      std::size_t j = at + 2;
      while (j < text_.size() && j - (at + 2) < 6 && hex_digit(text_[j]) >= 0)
        value = value * 16 + static_cast<std::uint32_t>(hex_digit(text_[j++]));
      if (j == at + 2 || j >= text_.size() || text_[j] != '}') return std::nullopt;
      if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
      return std::pair{static_cast<char32_t>(value), j + 1};
    }
    const auto unit = hex_at(text_, at + 1, 4);
    if (!unit) return std::nullopt;
    if (*unit >= 0xD800 && *unit <= 0xDBFF) {
      // The low half behind its own backslashes, however many.
      std::size_t k = at + 5;
      while (k < text_.size() && text_[k] == '\\') ++k;
      if (k > at + 5 && k < text_.size() && text_[k] == 'u') {
        if (auto low = hex_at(text_, k + 1, 4); low && *low >= 0xDC00 && *low <= 0xDFFF)
          return std::pair{static_cast<char32_t>(0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00)), k + 5};
      }
      return std::nullopt;
    }
    if (*unit >= 0xDC00 && *unit <= 0xDFFF) return std::nullopt;
    return std::pair{static_cast<char32_t>(*unit), at + 5};
  }

  // A run of backslashes. An escape that decodes ("\\u", "\\x", octal) reads as its character behind any
  // number of backslashes: a text written into JSON once or more escapes only its backslashes again, so
  // "\\\\u004d" is the "M" of a value written two layers deep. Otherwise each pair is one escaped backslash
  // and the last of an odd run escapes what follows.
  std::size_t backslashes(std::size_t i) {
    std::size_t run = i;
    while (run < text_.size() && text_[run] == '\\') ++run;
    const bool odd = (run - i) % 2 == 1;
    const std::size_t last = run - 1;
    if (run - i >= 2) changed_ = true;
    if (const auto escape = escape_at(run)) {
      changed_ = true;
      if (escape->first != 0 && !(rules_.join_lines && (escape->first == '\n' || escape->first == '\r')))
        emit_scalar(i, escape->second, escape->first);
      return escape->second;
    }
    const char next = run < text_.size() ? text_[run] : '\0';
    if (rules_.join_lines) {
      // Escapes of any depth: the backslashes go, what they escape stays (a line break or a tab goes too); two
      // strings joined ("…" "…", \"…\" + \"…\") read as one.
      if (next == 'n' || next == 'r' || next == 't') {
        changed_ = true;
        return run + 1;
      }
      if (const std::size_t joined = joined_strings_end(i)) {
        changed_ = true;
        return joined;
      }
      if (!odd) {
        changed_ = true;
        return run;
      }
    } else {
      for (std::size_t k = i; k + 1 < run; k += 2) emit(k, k + 2, "\\");
      if (!odd) return run;
    }
    if (next == 't') {
      changed_ = true;
      if (!rules_.join_lines) emit(last, run + 1, "\t");
      return run + 1;
    }
    if (rules_.join_lines) {
      changed_ = true;
      return run;
    }
    emit(last, run, "\\");
    return run;
  }

  // Where the join of two strings that starts at `i` ends: a quote (behind any backslashes), blanks or line
  // breaks, at most one "+", ".", "..", "&" or "||" between them, and the same quote escaped the same way;
  // 0 when none stands there. Programs cut a long value so ("…" "…", "…" + "…").
  std::size_t joined_strings_end(std::size_t i) const {
    std::size_t q = i;
    while (q < text_.size() && text_[q] == '\\') ++q;
    if (q >= text_.size() || (text_[q] != '"' && text_[q] != '\'')) return 0;
    const std::size_t escapes = q - i;
    const char quote = text_[q];
    const auto blanks = [&](std::size_t j) {
      while (j < text_.size() && (text_[j] == ' ' || text_[j] == '\t' || text_[j] == '\n' || text_[j] == '\r')) ++j;
      return j;
    };
    std::size_t j = blanks(q + 1);
    for (const std::string_view op : {"..", "||", "+", ".", "&"}) {
      if (text_.compare(j, op.size(), op) == 0) {
        j = blanks(j + op.size());
        break;
      }
    }
    if (j + escapes >= text_.size()) return 0;
    for (std::size_t k = 0; k < escapes; ++k)
      if (text_[j + k] != '\\') return 0;
    if (text_[j + escapes] != quote) return 0;
    if (j == q + 1) return 0;  // "" is an empty string, not two joined
    return j + escapes + 1;
  }

  std::string_view text_;
  const ReadText* outer_;
  ReadingRules rules_;
  ReadText out_;
  bool changed_ = false;
  bool probing_ = false;
};

}  // namespace

// Whether a byte of `text` could read as anything but itself: most texts hold none, and are not copied.
bool may_read_otherwise(std::string_view text, ReadingRules rules) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80 || c == '%' || c == '&' || c == '\\' || c == '\0') return true;
    if (rules.join_lines && (c == '\r' || c == '\n' || c == ' ' || c == '\t' || c == '"' || c == '\'')) return true;
    if (rules.quoted_printable && c == '=') return true;
  }
  return false;
}

std::optional<ReadText> read_layer(std::string_view text, const ReadText* outer, ReadingRules rules) {
  if (!may_read_otherwise(text, rules)) return std::nullopt;
  Reader reader(text, outer, rules);
  if (!reader.changes()) return std::nullopt;
  return reader.run();
}

namespace {

bool is_base64_run_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
         c == '-' || c == '_';
}

// The first bytes of a gzip or a zlib stream.
bool starts_compressed(std::string_view bytes) {
  if (bytes.size() < 2) return false;
  const auto b0 = static_cast<unsigned char>(bytes[0]), b1 = static_cast<unsigned char>(bytes[1]);
  if (b0 == 0x1F && b1 == 0x8B) return true;
  return (b0 & 0x0F) == 8 && (b0 >> 4) <= 7 && (b0 * 256 + b1) % 31 == 0;
}

// What a gzip or zlib stream inflates to, at most `limit` bytes; a stream cut short gives what it holds.
std::optional<std::string> inflated(std::string_view bytes, std::size_t limit) {
  z_stream z{};
  if (inflateInit2(&z, 32 + MAX_WBITS) != Z_OK) return std::nullopt;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  std::string out;
  char buffer[16384];
  int status = Z_OK;
  while (status == Z_OK && out.size() < limit) {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = static_cast<uInt>(std::min(sizeof buffer, limit - out.size()));
    status = inflate(&z, Z_NO_FLUSH);
    out.append(buffer, reinterpret_cast<char*>(z.next_out) - buffer);
    if (status == Z_BUF_ERROR && z.avail_in == 0) break;
  }
  inflateEnd(&z);
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace

void for_each_base64_run(std::string_view text, bool compressed_only,
                         const std::function<void(const Base64Run&)>& found) {
  constexpr std::size_t kShortestRun = 16;
  // Inflating is bounded for the whole text: a small stream may stand for a large one.
  constexpr std::size_t kInflatedLimit = 1 << 20;
  constexpr std::size_t kMostStreams = 64;
  std::size_t inflated_left = kInflatedLimit;
  std::size_t streams = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_base64_run_char(text[i])) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    bool url_safe = false, standard = false;
    while (i < text.size() && is_base64_run_char(text[i])) {
      url_safe = url_safe || text[i] == '-' || text[i] == '_';
      standard = standard || text[i] == '+' || text[i] == '/';
      ++i;
    }
    const std::size_t groups = (i - start) / 4 * 4;
    if (groups < kShortestRun || (url_safe && standard)) continue;
    const auto alphabet = url_safe ? Base64Alphabet::UrlSafe : Base64Alphabet::Standard;
    // Whether it holds a compressed stream is told by its first group, before the run is decoded whole.
    const auto head = base64_decode_text(text.substr(start, 4), alphabet, Base64Padding::Unpadded);
    const bool compressed = head && starts_compressed(*head);
    if (compressed_only && !compressed) continue;
    auto decoded = base64_decode_text(text.substr(start, groups), alphabet, Base64Padding::Unpadded);
    if (!decoded) continue;
    if (compressed) {
      if (inflated_left == 0 || streams == kMostStreams) {
        found(Base64Run{start, groups, {}, true, true});
        continue;
      }
      ++streams;
      if (auto plain = inflated(*decoded, inflated_left)) {
        inflated_left -= std::min(inflated_left, plain->size());
        found(Base64Run{start, groups, std::move(*plain), true});
        continue;
      }
    }
    if (compressed_only) continue;
    found(Base64Run{start, groups, std::move(*decoded), false});
  }
}

std::optional<ReadText> read_deep(std::string_view text, int layers, ReadingRules rules) {
  std::optional<ReadText> layer;
  for (int round = 0; round < layers; ++round) {
    auto next = layer ? read_layer(layer->text, &*layer, rules) : read_layer(text, nullptr, rules);
    if (!next) break;
    layer = std::move(next);
  }
  return layer;
}

}  // namespace tarvo::logging::redact
