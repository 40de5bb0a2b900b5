/*
 * Reads JSON text into nlohmann values and writes such values back as text. Reading goes through
 * StrictParser, whose methods share one cursor; an error stores a message and an offset, and false
 * travels up to parse_document, which adds line and column. Writing goes through write_value,
 * which recurses into arrays and objects, hands strings to write_string and sends floats through
 * format_f64, to_decimal and layout. position_suffix reuses the parser to walk along a path in a
 * text and tell where the value stands.
 */
#include "common/json.h"
#include "common/json_append.h"
#include "common/json_read_options.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <unordered_set>

#include <fmt/format.h>

#include "common/digits.h"
#include "common/unicode.h"

namespace tarvo {
namespace {

// Line and column of a byte offset: the line counts from 1, the column is the number of bytes before the
// offset on its line (so an error after the first character of a line is at column 1).
std::string position_text(std::string_view text, std::size_t index) {
  std::size_t line = 1;
  std::size_t column = 0;
  index = std::min(index, text.size());
  for (std::size_t i = 0; i < index; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return fmt::format(" at line {} column {}", line, column);
}

// Recursive-descent reader. Error positions follow one rule: an error about what was already read is placed
// after it, an error about the next character is placed on that character.
template <class J>
class StrictParser {
 public:
  // Keeps a view of the text and a pointer to the options, so both must outlive the parser.
  explicit StrictParser(std::string_view text, const JsonReadOptions* options = nullptr)
      : s_(text), options_(options) {}

  Result<J> parse_document() {
    J value;
    if (!parse_value(value)) return fail(message_ + position_text(s_, error_index_));
    // Only whitespace may follow the value; "1 2" fails here with the position of the "2".
    if (peek_non_space()) {
      peek_error("trailing characters");
      return fail(message_ + position_text(s_, error_index_));
    }
    return value;
  }

  // For locating values: the parser positioned at `index`, reading one value and reporting where it ended.
  std::size_t index() const { return i_; }
  void set_index(std::size_t i) { i_ = i; }
  // Reads the value with all the usual checks and drops it. On success the cursor stands right
  // after the value, before any whitespace.
  bool skip_value() {
    J ignored;
    return parse_value(ignored);
  }
  // The caller must have the cursor on the opening quote; this is not checked.
  bool read_key(std::string& key) {
    ++i_;  // the opening quote
    return parse_string(key);
  }
  // Skips the four JSON whitespace characters for good but leaves the character it returns unread,
  // so callers advance past it themselves.
  std::optional<char> peek_non_space() {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
        ++i_;
      } else {
        return c;
      }
    }
    return std::nullopt;
  }
  void eat() { ++i_; }

 private:
  // i_ counts the bytes already read, so the reported column is that of the last character
  // consumed.
  bool error(std::string_view message) {
    message_ = std::string(message);
    error_index_ = i_;
    return false;
  }
  // One past the cursor puts the column on the unread character. In "[1 2]" the cursor is at
  // offset 3, so the error is at column 4, where the "2" stands. At the end of the text the offset
  // stays at the text's size.
  bool peek_error(std::string_view message) {
    message_ = std::string(message);
    error_index_ = std::min(s_.size(), i_ + 1);
    return false;
  }

  // Picks the reader by the first character. The helpers for words, strings, arrays and objects
  // expect that character to be consumed already; parse_number expects only a minus sign to be
  // consumed.
  bool parse_value(J& out) {
    auto c = peek_non_space();
    if (!c) return peek_error("EOF while parsing a value");
    switch (*c) {
      case 'n':
        ++i_;
        if (!parse_ident("ull")) return false;
        out = nullptr;
        return true;
      case 't':
        ++i_;
        if (!parse_ident("rue")) return false;
        out = true;
        return true;
      case 'f':
        ++i_;
        if (!parse_ident("alse")) return false;
        out = false;
        return true;
      case '-':
        ++i_;
        return parse_number(false, out);
      case '"': {
        ++i_;
        std::string text;
        if (!parse_string(text)) return false;
        out = std::move(text);
        return true;
      }
      case '[':
        // The counter starts at 128 and fails on reaching 0, so 127 nested arrays and objects are
        // accepted and the 128th is refused. This bounds the recursion and with it the stack.
        if (--remaining_depth_ == 0) return peek_error("recursion limit exceeded");
        ++i_;
        // While this is above zero, no object can match a last-wins path, since paths do not
        // describe array positions.
        ++in_array_;
        if (!parse_array(out)) return false;
        --in_array_;
        ++remaining_depth_;
        return true;
      case '{':
        if (--remaining_depth_ == 0) return peek_error("recursion limit exceeded");
        ++i_;
        if (!parse_object(out)) return false;
        ++remaining_depth_;
        return true;
      default:
        if (*c >= '0' && *c <= '9') return parse_number(true, out);
        return peek_error("expected value");
    }
  }

  bool parse_ident(std::string_view rest) {
    for (char expected : rest) {
      if (i_ >= s_.size()) return error("EOF while parsing a value");
      char got = s_[i_++];
      // The differing character has already been consumed, so the error lands on it: "nuxl" is
      // reported at column 3.
      if (got != expected) return error("expected ident");
    }
    return true;
  }

  bool is_digit_at(std::size_t i) const { return i < s_.size() && s_[i] >= '0' && s_[i] <= '9'; }

  // Checks the number grammar by hand while summing the integer part. Integers that fit are stored
  // exactly from that sum; everything else is converted by strtod from the literal's text.
  bool parse_number(bool positive, J& out) {
    // For a negative number the cursor is already past the "-", so the literal starts one byte
    // earlier.
    const std::size_t start = positive ? i_ : i_ - 1;
    if (i_ >= s_.size()) return error("EOF while parsing a value");
    char first = s_[i_++];
    std::uint64_t significand = 0;
    bool overflow = false;
    if (first == '0') {
      // A leading zero must stand alone: "0" and "0.5" pass, "01" does not.
      if (is_digit_at(i_)) return peek_error("invalid number");
    } else if (first >= '1' && first <= '9') {
      significand = static_cast<std::uint64_t>(first - '0');
      while (is_digit_at(i_)) {
        auto d = static_cast<std::uint64_t>(s_[i_] - '0');
        if (!overflow) {
          // Tests before multiplying, so the sum never wraps. With significand
          // 1844674407370955161, digit 5 still fits (the 64-bit maximum) and digit 6 does not.
          // After an overflow the remaining digits are only skipped.
          if (significand > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
            overflow = true;
          } else {
            significand = significand * 10 + d;
          }
        }
        ++i_;
      }
    } else {
      return error("invalid number");
    }
    // An integer too large for 64 bits is not an error; it is read as a double and may lose
    // precision.
    bool is_float = overflow;
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (!is_digit_at(i_)) {
        if (i_ < s_.size()) return peek_error("invalid number");
        return peek_error("EOF while parsing a value");
      }
      while (is_digit_at(i_)) ++i_;
      is_float = true;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (i_ >= s_.size()) return error("EOF while parsing a value");
      if (!is_digit_at(i_)) {
        // Consumes the offending character so that the error is placed on it.
        ++i_;
        return error("invalid number");
      }
      while (is_digit_at(i_)) ++i_;
      is_float = true;
    }
    if (!is_float) {
      if (positive) {
        // Non-negative integers are stored as unsigned and negative ones as signed, so the stored
        // number type depends on the sign.
        out = significand;
        return true;
      }
      // -0 and values below the signed range are floating point, as they have no exact signed form.
      if (significand != 0 && significand <= (std::uint64_t{1} << 63)) {
        // The magnitude 2^63 has no positive int64 form to negate, so the minimum is given
        // directly for -9223372036854775808.
        out = significand == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                                      : -static_cast<std::int64_t>(significand);
        return true;
      }
    }
    // strtod needs a terminated string, which a slice of the view is not, hence the copy.
    std::string literal(s_.substr(start, i_ - start));
    errno = 0;
    double value = std::strtod(literal.c_str(), nullptr);
    // "1e999" becomes infinity and is refused. Only infinity is tested, so a literal too small for
    // a double is not an error.
    if (std::isinf(value)) return error("number out of range");
    out = value;
    return true;
  }

  // Starts after the opening quote and consumes the closing one. Plain bytes are appended in runs,
  // and only escapes go through parse_escape.
  bool parse_string(std::string& out) {
    while (true) {
      std::size_t run = i_;
      while (i_ < s_.size()) {
        auto c = static_cast<unsigned char>(s_[i_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++i_;
      }
      out.append(s_.data() + run, i_ - run);
      if (i_ >= s_.size()) return error("EOF while parsing a string");
      char c = s_[i_];
      if (c == '"') {
        ++i_;
        break;
      }
      if (c == '\\') {
        ++i_;
        if (!parse_escape(out)) return false;
        continue;
      }
      ++i_;
      return error("control character (\\u0000-\\u001F) found while parsing a string");
    }
    // The check covers the finished string, so an error about bad UTF-8 is placed after the
    // closing quote, not at the bad byte.
    if (!unicode::is_valid_utf8(out)) return error("invalid unicode code point");
    return true;
  }

  // Reads exactly four hex digits. When one is bad, all four characters are still consumed, which
  // places the error after the group; with fewer than four left, the error is at the end of the
  // text.
  bool decode_hex(std::uint32_t& value) {
    if (s_.size() - i_ < 4) {
      i_ = s_.size();
      return error("EOF while parsing a string");
    }
    value = 0;
    for (int k = 0; k < 4; ++k) {
      int h = hex_value(s_[i_ + static_cast<std::size_t>(k)]);
      if (h < 0) {
        i_ += 4;
        return error("invalid escape");
      }
      value = value * 16 + static_cast<std::uint32_t>(h);
    }
    i_ += 4;
    return true;
  }

  // Starts after the backslash. The short escapes return at once; only "u" leaves the switch and
  // goes on to the hex code.
  bool parse_escape(std::string& out) {
    if (i_ >= s_.size()) return error("EOF while parsing a string");
    char c = s_[i_++];
    switch (c) {
      case '"':
        out.push_back('"');
        return true;
      case '\\':
        out.push_back('\\');
        return true;
      case '/':
        out.push_back('/');
        return true;
      case 'b':
        out.push_back('\b');
        return true;
      case 'f':
        out.push_back('\f');
        return true;
      case 'n':
        out.push_back('\n');
        return true;
      case 'r':
        out.push_back('\r');
        return true;
      case 't':
        out.push_back('\t');
        return true;
      case 'u':
        break;
      default:
        return error("invalid escape");
    }
    std::uint32_t n1 = 0;
    if (!decode_hex(n1)) return false;
    // A low surrogate is valid only as the second half of a pair, which is read below.
    if (n1 >= 0xDC00 && n1 <= 0xDFFF) return error("lone leading surrogate in hex escape");
    if (n1 >= 0xD800 && n1 <= 0xDBFF) {
      for (char expected : {'\\', 'u'}) {
        if (i_ >= s_.size()) return error("EOF while parsing a string");
        if (s_[i_] != expected) {
          ++i_;
          return error("unexpected end of hex escape");
        }
        ++i_;
      }
      std::uint32_t n2 = 0;
      if (!decode_hex(n2)) return false;
      if (n2 < 0xDC00 || n2 > 0xDFFF) return error("lone leading surrogate in hex escape");
      unicode::append_utf8(out, (((n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
      return true;
    }
    unicode::append_utf8(out, n1);
    return true;
  }

  // Starts after the "[". A comma is accepted only between elements: "[,1]" fails in parse_value
  // with "expected value" and "[1,]" fails as a trailing comma.
  bool parse_array(J& out) {
    out = J::array();
    bool first = true;
    while (true) {
      auto c = peek_non_space();
      if (!c) return peek_error("EOF while parsing a list");
      if (*c == ']') break;
      if (first) {
        first = false;
      } else if (*c == ',') {
        ++i_;
        auto next = peek_non_space();
        if (!next) return peek_error("EOF while parsing a value");
        if (*next == ']') return peek_error("trailing comma");
      } else {
        return peek_error("expected `,` or `]`");
      }
      J element;
      if (!parse_value(element)) return false;
      out.push_back(std::move(element));
    }
    // The loop leaves the "]" unread; it is consumed here.
    ++i_;
    return true;
  }

  // Starts after the "{". A repeated key is an error unless the options list this object's path,
  // in which case the later value replaces the earlier one.
  bool parse_object(J& out) {
    out = J::object();
    bool first = true;
    std::unordered_set<std::string> keys;  // only for large ordered objects, whose lookup is linear
    // Settled once on entry, while path_ still names this object; the document's root has the
    // empty path. With the path "a" listed, {"a":{"b":1,"b":2}} gives b the value 2.
    const bool last_wins = options_ != nullptr && in_array_ == 0 &&
                           std::find(options_->last_wins_objects.begin(), options_->last_wins_objects.end(),
                                     path_) != options_->last_wins_objects.end();
    while (true) {
      auto c = peek_non_space();
      if (!c) return peek_error("EOF while parsing an object");
      if (*c == '}') break;
      if (first) {
        first = false;
        if (*c != '"') return peek_error("key must be a string");
      } else if (*c == ',') {
        ++i_;
        auto next = peek_non_space();
        if (!next) return peek_error("EOF while parsing a value");
        if (*next == '}') return peek_error("trailing comma");
        if (*next != '"') return peek_error("key must be a string");
      } else {
        return peek_error("expected `,` or `}`");
      }
      ++i_;
      std::string key;
      if (!parse_string(key)) return false;
      bool duplicate;
      // nlohmann::json keeps its members in a sorted map, so its own lookup is fast enough at any
      // size.
      if constexpr (std::is_same_v<J, nlohmann::json>) {
        duplicate = out.contains(key);
      } else {
        // Small ordered objects are scanned directly. From 16 members on, the set is first filled
        // with the existing keys, and then one insert both tests and records each new key, which
        // avoids quadratic time on large objects.
        if (out.size() < 16) {
          duplicate = out.contains(key);
        } else {
          if (keys.empty()) {
            for (auto it = out.begin(); it != out.end(); ++it) keys.insert(it.key());
          }
          duplicate = !keys.insert(key).second;
        }
      }
      // Raised before the value is read, so the position is right after the repeated key's closing
      // quote.
      if (duplicate && !last_wins) return error(fmt::format("duplicate field `{}`", key));
      auto colon = peek_non_space();
      if (!colon) return peek_error("EOF while parsing an object");
      if (*colon != ':') return peek_error("expected `:`");
      ++i_;
      J value;
      // The key is copied, not moved, because it is still needed to store the value. The pop comes
      // before the result check, so path_ is balanced on failure too.
      if (options_ != nullptr) path_.push_back(key);
      const bool parsed = parse_value(value);
      if (options_ != nullptr) path_.pop_back();
      if (!parsed) return false;
      if (duplicate) {
        out[key] = std::move(value);
        continue;
      }
      if constexpr (std::is_same_v<J, nlohmann::json>) {
        out.emplace(std::move(key), std::move(value));
      } else {
        if (!keys.empty()) keys.insert(key);
        out.emplace(std::move(key), std::move(value));
      }
    }
    ++i_;
    return true;
  }

  std::string_view s_;
  const JsonReadOptions* options_ = nullptr;
  std::vector<std::string> path_;  // member names down to the value being read (with options only)
  int in_array_ = 0;               // paths name objects reached through members alone
  std::size_t i_ = 0;
  int remaining_depth_ = 128;
  std::string message_;
  std::size_t error_index_ = 0;
};

// ---- floating point texts ----

// Shortest round-trip digits (no leading or trailing zeros) and the exponent e with value = digits * 10^e.
struct Decimal {
  // For example, 1500 is held as "15" with exponent 2.
  std::string digits;
  int exponent = 0;
};

// Takes the text of a non-negative number, plain or scientific. "1.5e-07" has the digits "15", the
// written exponent -7 and one fraction digit, which gives "15" with exponent -8.
Decimal to_decimal(std::string_view shortest) {
  Decimal d;
  std::string_view mantissa = shortest;
  int exp = 0;
  if (auto e = shortest.find_first_of("eE"); e != std::string_view::npos) {
    mantissa = shortest.substr(0, e);
    exp = std::atoi(std::string(shortest.substr(e + 1)).c_str());
  }
  int frac_digits = 0;
  bool after_point = false;
  for (char c : mantissa) {
    if (c == '.') {
      after_point = true;
    } else if (c >= '0' && c <= '9') {
      d.digits.push_back(c);
      if (after_point) ++frac_digits;
    }
  }
  // Dropping the point multiplies the digits by ten for each fraction digit, and the exponent
  // makes up for it.
  exp -= frac_digits;
  std::size_t lead = d.digits.find_first_not_of('0');
  // Zero has no nonzero digit to keep, so it gets one fixed form, which layout tests for.
  if (lead == std::string::npos) return Decimal{"0", 0};
  d.digits.erase(0, lead);
  // Each trailing zero removed raises the exponent by one. Leading zeros go without any change, as
  // they carry no value.
  while (d.digits.size() > 1 && d.digits.back() == '0') {
    d.digits.pop_back();
    ++exp;
  }
  d.exponent = exp;
  return d;
}

// The layout of shortest digits: plain decimals with ".0" on whole numbers while the number has at most
// `max_int_digits` integer digits, "0.000ddd" down to `min_kk`, scientific "de5"/"d.ddde-7" beyond.
std::string layout(bool negative, const Decimal& d, int max_int_digits, int min_kk) {
  std::string out = negative ? "-" : "";
  const int length = static_cast<int>(d.digits.size());
  const int k = d.exponent;
  // kk is the place of the decimal point counted from the first digit: "12345" with exponent -2
  // has kk 3 and prints as 123.45.
  const int kk = length + k;
  if (d.digits == "0") {
    out += "0.0";
  } else if (0 <= k && kk <= max_int_digits) {
    out += d.digits;
    out.append(static_cast<std::size_t>(k), '0');
    // Whole numbers keep a ".0", so the text still shows a floating point value: "15" with
    // exponent 2 prints as 1500.0.
    out += ".0";
  } else if (0 < kk && kk <= max_int_digits) {
    out += d.digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += d.digits.substr(static_cast<std::size_t>(kk));
  } else if (min_kk < kk && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += d.digits;
  } else if (length == 1) {
    out += d.digits;
    out += 'e';
    out += std::to_string(kk - 1);
  } else {
    out += d.digits.substr(0, 1);
    out += '.';
    out += d.digits.substr(1);
    out += 'e';
    // The scientific form has one digit before the point, so its exponent is kk - 1: "15" with
    // exponent -8 has kk -6 and prints as 1.5e-7.
    out += std::to_string(kk - 1);
  }
  return out;
}

template <class J>
void write_value(const J& j, std::string& out, bool pretty, int level);

void write_indent(std::string& out, int level) { out.append(static_cast<std::size_t>(level) * 2, ' '); }

// Appends the text with its quotes. Unescaped stretches are copied in one go, with run marking
// where the current stretch starts.
void write_string(std::string_view raw, std::string& out) {
  // Texts that are not valid UTF-8 are written with each bad sequence replaced, so the output stays JSON.
  std::string repaired;
  // text may come to point into repaired, which is therefore declared outside the if and lives
  // until the end.
  std::string_view text = raw;
  if (!unicode::is_valid_utf8(raw)) {
    repaired = unicode::to_valid_utf8_lossy(raw);
    text = repaired;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    const char* esc = nullptr;
    switch (c) {
      case '"':
        esc = "\\\"";
        break;
      case '\\':
        esc = "\\\\";
        break;
      case '\b':
        esc = "\\b";
        break;
      case '\f':
        esc = "\\f";
        break;
      case '\n':
        esc = "\\n";
        break;
      case '\r':
        esc = "\\r";
        break;
      case '\t':
        esc = "\\t";
        break;
      default:
        break;
    }
    // Bytes from 0x20 up without a short escape, UTF-8 sequences included, stay in the run.
    if (esc == nullptr && c >= 0x20) continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    if (esc != nullptr) {
      out += esc;
    } else {
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
}

// level is the depth of the value itself and matters only when pretty is set: children are
// indented one level deeper and the closing bracket returns to this level.
template <class J>
void write_value(const J& j, std::string& out, bool pretty, int level) {
  switch (j.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out += "null";
      return;
    case nlohmann::json::value_t::boolean:
      out += j.template get<bool>() ? "true" : "false";
      return;
    case nlohmann::json::value_t::number_integer:
      out += fmt::format_int(j.template get<std::int64_t>()).c_str();
      return;
    case nlohmann::json::value_t::number_unsigned:
      out += fmt::format_int(j.template get<std::uint64_t>()).c_str();
      return;
    case nlohmann::json::value_t::number_float:
      out += format_f64(j.template get<double>());
      return;
    case nlohmann::json::value_t::string:
      write_string(j.template get_ref<const std::string&>(), out);
      return;
    // JSON has no binary type, so the bytes are written as an array of numbers from 0 to 255.
    case nlohmann::json::value_t::binary: {
      J as_array = J::array();
      for (auto b : j.get_binary()) as_array.push_back(static_cast<std::uint64_t>(b));
      write_value(as_array, out, pretty, level);
      return;
    }
    case nlohmann::json::value_t::array: {
      out.push_back('[');
      // Empty arrays, like empty objects below, are written without a line break in pretty mode
      // too.
      if (j.empty()) {
        out.push_back(']');
        return;
      }
      bool first = true;
      for (const auto& element : j) {
        if (!first) out.push_back(',');
        first = false;
        if (pretty) {
          out.push_back('\n');
          write_indent(out, level + 1);
        }
        write_value(element, out, pretty, level + 1);
      }
      if (pretty) {
        out.push_back('\n');
        write_indent(out, level);
      }
      out.push_back(']');
      return;
    }
    case nlohmann::json::value_t::object: {
      out.push_back('{');
      if (j.empty()) {
        out.push_back('}');
        return;
      }
      bool first = true;
      for (auto it = j.begin(); it != j.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        if (pretty) {
          out.push_back('\n');
          write_indent(out, level + 1);
        }
        write_string(it.key(), out);
        out += pretty ? ": " : ":";
        write_value(it.value(), out, pretty, level + 1);
      }
      if (pretty) {
        out.push_back('\n');
        write_indent(out, level);
      }
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

// Without options no object is exempt, so a repeated key anywhere is an error.
Result<nlohmann::json> parse_json(std::string_view text) {
  return StrictParser<nlohmann::json>(text).parse_document();
}

// Members keep the order they have in the text, whereas nlohmann::json sorts them by key.
Result<nlohmann::ordered_json> parse_json_ordered(std::string_view text) {
  return StrictParser<nlohmann::ordered_json>(text).parse_document();
}

Result<nlohmann::json> parse_json(std::string_view text, const JsonReadOptions& options) {
  return StrictParser<nlohmann::json>(text, &options).parse_document();
}

std::string to_json_text(const nlohmann::json& value) {
  std::string out;
  write_value(value, out, false, 0);
  return out;
}
// Adds to what out already holds, which spares the temporary string that to_json_text would build.
void append_json_text(const nlohmann::json& value, std::string& out) { write_value(value, out, false, 0); }
std::string to_json_text(const nlohmann::ordered_json& value) {
  std::string out;
  write_value(value, out, false, 0);
  return out;
}
std::string to_json_pretty(const nlohmann::json& value) {
  std::string out;
  write_value(value, out, true, 0);
  return out;
}
std::string to_json_pretty(const nlohmann::ordered_json& value) {
  std::string out;
  write_value(value, out, true, 0);
  return out;
}

std::string json_quote(std::string_view text) {
  std::string out;
  write_string(text, out);
  return out;
}

void append_json_quoted(std::string_view text, std::string& out) { write_string(text, out); }

// fmt gives the shortest digits that read back as the same double. The sign is passed separately
// so that negative zero prints as "-0.0". Infinity and NaN have no JSON form and become "null".
// Plain notation reaches up to 16 integer digits: 1e15 is written out, 1e16 is not.
std::string format_f64(double value) {
  if (!std::isfinite(value)) return "null";
  return layout(std::signbit(value), to_decimal(fmt::format("{}", std::fabs(value))), 16, -5);
}

// The digits are the shortest for a float, so 0.1f prints as 0.1. The limits differ from those for
// doubles: 1e12 and 0.000001 stay plain, 1e13 and 1e-7 do not.
std::string format_f32(float value) {
  if (!std::isfinite(value)) return "null";
  return layout(std::signbit(value), to_decimal(fmt::format("{}", std::fabs(value))), 13, -6);
}

double f32_as_json_number(float value) {
  if (!std::isfinite(value)) return static_cast<double>(value);
  // A direct cast of 0.1f would later print as 0.10000000149011612. Going through the float's
  // shortest text gives the double 0.1, which prints as 0.1.
  return std::strtod(fmt::format("{}", value).c_str(), nullptr);
}

namespace json_detail {

// Follows the path from the root, entering one container per step. If a step does not fit the
// text, the walk stops and the position is taken from where the cursor then stands.
std::string position_suffix(std::string_view text, const std::vector<PathStep>& path, At at) {
  StrictParser<nlohmann::json> p(text);
  p.peek_non_space();
  for (const auto& step : path) {
    auto open = p.peek_non_space();
    if (!open) break;
    p.eat();
    if (step.is_key) {
      if (*open != '{') break;
      bool found = false;
      while (!found) {
        auto c = p.peek_non_space();
        if (!c || *c == '}') break;
        if (*c == ',') {
          p.eat();
          p.peek_non_space();
        }
        std::string key;
        if (!p.read_key(key)) break;
        p.peek_non_space();
        // Eaten without a check, so the text is expected to be well-formed JSON.
        p.eat();  // the colon
        // Stops at the first member with this key, leaving the cursor just before its value.
        if (key == step.key) {
          found = true;
        } else if (!p.skip_value()) {
          break;
        }
      }
      if (!found) break;
    } else {
      if (*open != '[') break;
      bool ok = true;
      // Skips the elements before the wanted one with their commas: for index 2 in [10,20,30] it
      // passes 10 and 20 and stops at 30. If the array is shorter, skip_value fails on the "]" and
      // ends the walk.
      for (std::size_t k = 0; k < step.index && ok; ++k) {
        ok = p.skip_value();
        auto c = p.peek_non_space();
        if (ok && c && *c == ',') p.eat();
      }
      if (!ok) break;
    }
  }
  p.peek_non_space();
  std::size_t start = p.index();
  // In {"a": 12} the value starts at offset 6, so the column is 6 for BeforeValue, 7 for OnValue
  // and 8 in the remaining case, which reads past the value first.
  if (at == At::BeforeValue) return position_text(text, start);
  if (at == At::OnValue) return position_text(text, start + 1);
  p.skip_value();
  return position_text(text, p.index());
}

}  // namespace json_detail
}  // namespace tarvo
