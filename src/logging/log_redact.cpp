// The one masking of credentials in texts and JSON values: telemetry entries, the chat's stored error texts,
// gate.log and every log line go through it, so a form it learns is masked everywhere at once.
//
// Each form is found by a search over the whole text, and each value's end by a forward scan. Scans that
// read the same bytes again would make a text of many unclosed forms ("token:[" forty thousand times)
// quadratic, so every scan either remembers where the last one from an earlier start ended (the end of a
// value depends only on the bytes, not on where the scan began), or, where it keeps a state (brackets,
// Digest parameters), draws on a budget of a few reads per byte of the text and, once that is spent, masks to
// the nearest plain end instead.
#include "logging/log_redact.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

#include "common/base64.h"
#include "common/unicode.h"
#include "logging/redact_reading.h"
#include "logging/secret_values.h"

namespace tarvo::logging::redact {

namespace {

using nlohmann::json;
constexpr std::size_t npos = std::string_view::npos;

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_quote(char c) { return c == '"' || c == '\'' || c == '`'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_alnum(char c) { return is_ascii_letter(c) || is_ascii_digit(c); }
bool is_token_char(char c) { return is_ascii_alnum(c) || c == '_' || c == '-'; }

// White space or punctuation that cannot be part of a credential ends the masked value; so does the
// punctuation of a Chinese sentence (full-width comma, full stop, semicolon, closing quotes and brackets).
bool ends_secret_value(char32_t c) {
  switch (c) {
    case '"':
    case '&':
    case '\'':
    case ')':
    case ',':
    case ';':
    case '`':
    case '}':
    case U'\uFF0C':  // ，
    case U'\u3002':  // 。
    case U'\uFF1B':  // ；
    case U'\u3001':  // 、
    case U'\uFF01':  // ！
    case U'\uFF1F':  // ？
    case U'\uFF09':  // ）
    case U'\u300D':  // 」
    case U'\u300F':  // 』
    case U'\u201D':  // ”
    case U'\u2019':  // ’
      return true;
    default:
      return unicode::is_white_space(c);
  }
}

// The end of a run of backslashes that starts at `i`, and whether the run escapes a quote or a line break
// letter: the escape of the JSON string (written into JSON once or more) the value stands in.
std::pair<std::size_t, bool> backslash_run(std::string_view text, std::size_t i) {
  std::size_t j = i;
  while (j < text.size() && text[j] == '\\') ++j;
  if (j >= text.size()) return {j, false};
  const char c = text[j];
  return {j, c == '"' || c == '\'' || c == 'n' || c == 'r' || c == 't'};
}

// Whether a form may start at `i`: at the text's start, after anything that is not a letter or digit, or
// after an escaped line break or tab inside a JSON string (the "n" of "\n" is no letter of a word).
bool starts_word(std::string_view text, std::size_t i) {
  if (i == 0) return true;
  const char prev = text[i - 1];
  if (!is_ascii_alnum(prev)) return true;
  return (prev == 'n' || prev == 'r' || prev == 't') && i >= 2 && text[i - 2] == '\\';
}

// One text being searched: its folded form, and what its earlier scans found.
class Scan {
 public:
  explicit Scan(std::string_view text)
      : text(text), folded(unicode::ascii_lower(text)), budget_(4 * text.size() + 4096) {}

  const std::string_view text;
  const std::string folded;

  // The end of a bare value: the first white space or ending punctuation, or an escape.
  std::size_t value_end(std::size_t start) {
    return remembered(value_memo_, start, [&](std::size_t i) -> std::optional<std::size_t> {
      if (text[i] == '\\') {
        // A run of backslashes is read at once: either it escapes what follows, or it is part of the value.
        const auto [run_end, escapes] = backslash_run(text, i);
        if (escapes) return std::nullopt;
        return run_end;
      }
      std::size_t next = i;
      if (ends_secret_value(unicode::next_scalar(text, next))) return std::nullopt;
      return next;
    });
  }

  // The end of a quoted value that starts behind its opening quote: the first `close` (one quote not
  // escaped by a backslash, or an escaped quote written as it is), which stays.
  std::size_t quoted_end(std::size_t start, std::string_view close) {
    Memo* memo = nullptr;
    for (auto& [c, m] : quoted_memos_)
      if (c == close) memo = &m;
    if (memo == nullptr) memo = &quoted_memos_.emplace_back(std::string(close), Memo{}).second;
    if (memo->holds(start)) return memo->to;
    std::size_t end = start;
    if (close.size() == 1) {
      while (end < text.size() && text[end] != close[0]) end += text[end] == '\\' ? 2 : 1;
    } else {
      // An escaped quote: looked up in the index of that quote's occurrences, not searched for, since texts
      // with many differently escaped quotes would search the rest of the text once for each kind.
      end = escaped_quote_index(close.back()).first_at(start, close.size() - 1);
    }
    end = std::min(end, text.size());
    *memo = {start, end};
    return end;
  }

  // A cookie header holds several "name=value" pairs split by "; ": its value runs to the end of its line or
  // of the string it stands in (a quote, escaped or not, or an escaped line break).
  std::size_t cookie_end(std::size_t start) {
    return remembered(cookie_memo_, start, [&](std::size_t i) -> std::optional<std::size_t> {
      const char c = text[i];
      if (c == '\r' || c == '\n' || is_quote(c)) return std::nullopt;
      if (c == '\\' && i + 1 < text.size() && (is_quote(text[i + 1]) || text[i + 1] == 'n' || text[i + 1] == 'r'))
        return std::nullopt;
      return i + 1;
    });
  }

  // The end of a line, written as it is or escaped inside a JSON string.
  std::size_t line_end(std::size_t start) {
    return remembered(line_memo_, start, [&](std::size_t i) -> std::optional<std::size_t> {
      const char c = text[i];
      if (c == '\r' || c == '\n') return std::nullopt;
      if (c == '\\' && i + 1 < text.size() && (text[i + 1] == 'n' || text[i + 1] == 'r')) return std::nullopt;
      return i + 1;
    });
  }

  // The end of a JSON array or object written as a value ("password":["x"]): its matching bracket, counting
  // nested ones and skipping strings; a bracket that never closes is masked as a bare value.
  std::size_t bracket_end(std::size_t start) {
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = start; i < text.size(); ++i) {
      if (!spend()) break;
      const char c = text[i];
      if (c == '\\') {
        ++i;
      } else if (in_string) {
        in_string = c != '"';
      } else if (c == '"') {
        in_string = true;
      } else if (c == '[' || c == '{') {
        ++depth;
      } else if ((c == ']' || c == '}') && --depth == 0) {
        return i + 1;
      }
    }
    return value_end(start);
  }

  // A Digest header's parameters ("name=value" or name="value", split by commas): to the end of its line, or
  // to a quote that opens no value and closes none (the end of the JSON string the header stands in). A quote
  // may be escaped, as it is inside a JSON string.
  std::size_t digest_end(std::size_t start) {
    bool in_value = false;
    for (std::size_t i = start; i < text.size(); ++i) {
      if (!spend()) return line_end(i);
      const char c = text[i];
      if (c == '\r' || c == '\n') return i;
      std::size_t quote_size = 0;
      if (c == '"') {
        quote_size = 1;
      } else if (c == '\\' && i + 1 < text.size()) {
        if (text[i + 1] == 'n' || text[i + 1] == 'r') return i;
        if (text[i + 1] == '"') quote_size = 2;
      }
      if (quote_size == 0) continue;
      if (in_value) {
        in_value = false;
      } else if (i > start && text[i - 1] == '=') {
        in_value = true;
      } else {
        return i;
      }
      i += quote_size - 1;
    }
    return text.size();
  }

 private:
  // Where the last scan of one kind began and ended: a scan that begins inside it ends where it did.
  struct Memo {
    std::size_t from = npos;
    std::size_t to = 0;
    bool holds(std::size_t i) const { return from <= i && i <= to; }
  };

  // `step(i)`: none when `i` ends the value, else the next position to look at.
  template <class Step>
  std::size_t remembered(Memo& memo, std::size_t start, Step step) {
    std::size_t i = start;
    while (i < text.size()) {
      if (memo.holds(i)) {
        i = memo.to;
        break;
      }
      const auto next = step(i);
      if (!next) break;
      i = *next;
    }
    i = std::min(i, text.size());
    memo = {start, i};
    return i;
  }

  bool spend() {
    if (budget_ == 0) return false;
    --budget_;
    return true;
  }

  // Where one quote character stands in the text and how many backslashes stand right before each, with
  // the largest run over each range of them: the first at `start` or after written as `escapes`
  // backslashes and the quote (the run's last `escapes` backslashes) is found in logarithmic time.
  class QuoteIndex {
   public:
    QuoteIndex(std::string_view text, char quote) {
      std::size_t run = 0;
      for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == quote) {
          at_.push_back(i);
          runs_.push_back(run);
        }
        run = text[i] == '\\' ? run + 1 : 0;
      }
      size_ = 1;
      while (size_ < at_.size()) size_ *= 2;
      max_.assign(2 * size_, 0);
      for (std::size_t i = 0; i < runs_.size(); ++i) max_[size_ + i] = runs_[i];
      for (std::size_t i = size_ - 1; i >= 1; --i) max_[i] = std::max(max_[2 * i], max_[2 * i + 1]);
    }
    // The position of the first backslash of the first such escaped quote, npos when there is none.
    std::size_t first_at(std::size_t start, std::size_t escapes) const {
      const std::size_t from = std::lower_bound(at_.begin(), at_.end(), start + escapes) - at_.begin();
      const std::size_t found = first_from(1, 0, size_, from, escapes);
      return found == npos ? npos : at_[found] - escapes;
    }

   private:
    std::size_t first_from(std::size_t node, std::size_t lo, std::size_t hi, std::size_t from,
                           std::size_t escapes) const {
      if (hi <= from || max_[node] < escapes || lo >= at_.size()) return npos;
      if (hi - lo == 1) return lo;
      const std::size_t mid = (lo + hi) / 2;
      const std::size_t left = first_from(2 * node, lo, mid, from, escapes);
      return left != npos ? left : first_from(2 * node + 1, mid, hi, from, escapes);
    }
    std::vector<std::size_t> at_, runs_, max_;
    std::size_t size_ = 1;
  };
  const QuoteIndex& escaped_quote_index(char quote) {
    for (auto& [q, index] : quote_indexes_)
      if (q == quote) return index;
    return quote_indexes_.emplace_back(quote, QuoteIndex(text, quote)).second;
  }

  Memo value_memo_;
  Memo cookie_memo_;
  Memo line_memo_;
  std::vector<std::pair<std::string, Memo>> quoted_memos_;
  std::vector<std::pair<char, QuoteIndex>> quote_indexes_;
  std::size_t budget_;
};

// A masked value: [begin, end), found behind the name or prefix at `key`.
struct Range {
  std::size_t key;
  std::size_t begin;
  std::size_t end;
};

// Words whose value follows them in a text: "password=x", "password = 'x'", "\"password\":\"x\"", the
// same with JSON's quotes escaped once or more inside a JSON string, and header lines ("X-Api-Key: x"). A
// word is found anywhere, so "x-api-key", "proxy-authorization" and "set-cookie" are covered by their last
// word. The plural "secrets" is named on its own: plurals in general are counts ("tokens=5", "cookies: 3").
// The messaging platforms' callback keys ("aeskey", "encodingAESKey") and login tickets are credentials
// too, and so are the Chinese names of a password, a token and a key.
constexpr std::string_view kKeyWords[] = {
    "access_token", "token",       "api_key",    "apikey",      "api-key",       "password",    "passwd",
    "pwd",          "secret",      "secrets",    "sessionkey",  "session_key",   "session-key", "private_key",
    "privatekey",   "private-key", "credential", "credentials", "authorization", "cookie",      "aeskey",
    "aes_key",      "ticket",      "access_key", "secret_key",  "accesskey",     "secretkey",   "signature",
    "密码",         "密碼",        "口令",       "令牌",        "密钥",          "秘钥",        "私钥"};

// Names too short to be found inside words ("passes", "author", "monkey", "spin"): credentials only as a
// quoted member name of their own ("pass": "x", \"otp\":\"1\").
constexpr std::string_view kQuotedNames[] = {"pass", "auth", "key", "pin", "otp", "passphrase", "apitoken"};

// Blanks between a name, its separator and its value: ASCII ones and the ideographic space.
std::size_t skip_blanks(std::string_view text, std::size_t i) {
  while (i < text.size()) {
    if (is_blank(text[i])) {
      ++i;
    } else if (text.compare(i, 3, "\xE3\x80\x80") == 0) {
      i += 3;
    } else {
      break;
    }
  }
  return i;
}

// The separator between a name and its value at `i`: "=", ":", or their full-width forms; its length, 0
// when there is none.
std::size_t separator_at(std::string_view text, std::size_t i) {
  if (i >= text.size()) return 0;
  if (text.compare(i, 2, "=>") == 0) return 2;  // password => 'x', as a hash is written in many languages
  if (text[i] == '=' || text[i] == ':') return 1;
  if (text.compare(i, 3, "\xEF\xBC\x9A") == 0 || text.compare(i, 3, "\xEF\xBC\x9D") == 0) return 3;  // ： ＝
  return 0;
}

// The length of a quote at `i`, escaped by any number of backslashes (JSON written into JSON, once or more),
// 0 when none stands there.
std::size_t quote_at(std::string_view text, std::size_t i) {
  std::size_t j = i;
  while (j < text.size() && text[j] == '\\') ++j;
  if (j < text.size() && is_quote(text[j])) return j + 1 - i;
  return 0;
}

// Where a key word's value starts: after an optional closing quote of the key (escaped or not), blanks, one
// separator and blanks. None when no separator follows the word ("tokens", "token_count").
std::optional<std::size_t> value_start_after_key(std::string_view text, std::size_t i) {
  i += quote_at(text, i);
  i = skip_blanks(text, i);
  const std::size_t separator = separator_at(text, i);
  if (separator == 0) return std::nullopt;
  i = skip_blanks(text, i + separator);
  // "password:" at a line's end: the value is what the next line starts with (a line break written as it is
  // or escaped inside a JSON string).
  std::size_t j = i;
  bool broke = false;
  while (j < text.size()) {
    if (text[j] == '\r' || text[j] == '\n') {
      ++j;
    } else if (text[j] == '\\' && j + 1 < text.size() && (text[j + 1] == 'n' || text[j + 1] == 'r')) {
      j += 2;
    } else {
      break;
    }
    broke = true;
    j = skip_blanks(text, j);
  }
  return broke ? j : i;
}

// An authorization value: its scheme word ("Basic", "Token", "Bearer" ...) stays when blanks and a
// credential follow it; a value without a scheme is masked whole.
std::size_t after_auth_scheme(Scan& scan, std::size_t value) {
  const std::string_view text = scan.text;
  std::size_t i = value;
  while (i < text.size() && is_ascii_letter(text[i])) ++i;
  if (i == value || i >= text.size() || !is_blank(text[i])) return value;
  std::size_t credential = i;
  while (credential < text.size() && is_blank(text[credential])) ++credential;
  if (credential >= text.size() || scan.value_end(credential) == credential) return value;
  return credential;
}

// The range of a value that starts at `value`: a quoted one (its quote escaped or not) to its closing quote,
// an array or object to its closing bracket, a bare one to its end.
std::pair<std::size_t, std::size_t> value_range(Scan& scan, std::size_t value) {
  const std::string_view text = scan.text;
  if (const std::size_t quote = quote_at(text, value); quote > 0) {
    const std::string_view close = text.substr(value, quote);
    return {value + quote, scan.quoted_end(value + quote, close)};
  }
  if (value < text.size() && (text[value] == '[' || text[value] == '{')) return {value, scan.bracket_end(value)};
  return {value, scan.value_end(value)};
}

// The range of the value after one key word, or none when no separator follows the word.
std::optional<std::pair<std::size_t, std::size_t>> key_value_range(Scan& scan, std::string_view word,
                                                                   std::size_t found) {
  const std::string_view text = scan.text;
  auto start = value_start_after_key(text, found + word.size());
  if (!start) return std::nullopt;
  std::size_t value = *start;
  if (quote_at(text, value) > 0 || (value < text.size() && (text[value] == '[' || text[value] == '{')))
    return value_range(scan, value);
  if (word == "cookie") return std::pair{value, scan.cookie_end(value)};
  if (word == "authorization") {
    const std::size_t credential = after_auth_scheme(scan, value);
    // Digest parameters (username="…", nonce="…", response="…") are quoted and split by commas: the
    // whole rest of the header goes.
    if (credential != value && unicode::ascii_lower(text.substr(value, 6)) == "digest")
      return std::pair{credential, scan.digest_end(credential)};
    value = credential;
  }
  return std::pair{value, scan.value_end(value)};
}

void add_key_word_ranges(Scan& scan, std::vector<Range>& ranges) {
  for (const std::string_view word : kKeyWords) {
    for (std::size_t found = scan.folded.find(word); found != npos; found = scan.folded.find(word, found + 1)) {
      if (auto range = key_value_range(scan, word, found)) ranges.push_back({found, range->first, range->second});
    }
  }
}

void add_quoted_name_ranges(Scan& scan, std::vector<Range>& ranges) {
  const std::string_view text = scan.text;
  for (const std::string_view name : kQuotedNames) {
    for (std::size_t found = scan.folded.find(name); found != npos;
         found = scan.folded.find(name, found + 1)) {
      if (found == 0 || !is_quote(text[found - 1]) || quote_at(text, found + name.size()) == 0) continue;
      if (auto range = key_value_range(scan, name, found))
        ranges.push_back({found, range->first, range->second});
    }
  }
}

// A line break at `i` (CR LF or LF, as they are or escaped inside a JSON string): the position behind it, or
// none.
std::size_t after_line_break(std::string_view text, std::size_t i) {
  if (text.compare(i, 2, "\r\n") == 0) return i + 2;
  if (i < text.size() && text[i] == '\n') return i + 1;
  if (text.compare(i, 4, "\\r\\n") == 0) return i + 4;
  if (text.compare(i, 2, "\\n") == 0) return i + 2;
  return npos;
}

// A multipart form's field named like a credential: `name="password"`, the section's other header lines, a
// blank line, then the value, to the end of its line.
void add_multipart_ranges(Scan& scan, std::vector<Range>& ranges) {
  const std::string_view text = scan.text;
  // The end of the line the last name stood in: names further along the same line are not read to it again.
  std::size_t line_from = npos, line_to = 0;
  for (std::size_t found = scan.folded.find("name="); found != npos; found = scan.folded.find("name=", found + 1)) {
    if (found > 0 && is_token_char(text[found - 1])) continue;  // "filename=", "username="
    const std::size_t quote = quote_at(text, found + 5);
    const std::size_t name_begin = found + 5 + quote;
    std::size_t name_end = name_begin;
    if (quote > 0) {
      name_end = scan.quoted_end(name_begin, text.substr(found + 5, quote));
    } else {
      while (name_end < text.size() && is_token_char(text[name_end])) ++name_end;
    }
    if (name_end >= text.size() || name_end == name_begin) continue;
    if (!names_a_secret(text.substr(name_begin, name_end - name_begin))) continue;
    std::size_t line = 0;
    if (line_from <= name_end && name_end <= line_to) {
      line = line_to;
    } else {
      line = scan.line_end(name_end);
      line_from = name_end;
      line_to = line;
    }
    // The section's header lines ("Content-Type: text/plain"), then the blank line.
    std::size_t value = npos;
    for (int headers = 0; headers < 4; ++headers) {
      const std::size_t next = after_line_break(text, line);
      if (next == npos) break;
      if (const std::size_t blank = after_line_break(text, next); blank != npos) {
        value = blank;
        break;
      }
      line = scan.line_end(next);
    }
    if (value == npos) continue;
    ranges.push_back({found, value, scan.line_end(value)});
  }
}

// A webhook address carries its secret in its path: what follows "/hook/", "/hooks/" or "/webhooks/" (an
// id and a token) goes.
void add_webhook_path_ranges(Scan& scan, std::vector<Range>& ranges) {
  for (const std::string_view part : {"/hook/", "/hooks/", "/webhooks/", "/webhook/"}) {
    // The next "?" or "#" from a value's start, found once for the later values too.
    std::size_t mark = npos;
    for (std::size_t found = scan.folded.find(part); found != npos;
         found = scan.folded.find(part, found + 1)) {
      const std::size_t value = found + part.size();
      if (mark == npos || (mark < value && mark != scan.text.size())) {
        mark = scan.text.find_first_of("?#", value);
        if (mark == npos) mark = scan.text.size();
      }
      const std::size_t stop = std::min(scan.value_end(value), std::max(mark, value));
      if (stop > value) ranges.push_back({found, value, stop});
    }
  }
}

// "Bearer" and its blanks, or a colon or equals sign written in their place ("bearer:x"), anywhere: the
// credential behind them.
void add_bearer_ranges(Scan& scan, std::vector<Range>& ranges) {
  const std::string_view text = scan.text;
  for (std::size_t found = scan.folded.find("bearer"); found != npos; found = scan.folded.find("bearer", found + 1)) {
    std::size_t value = found + 6;
    if (value >= text.size()) continue;
    if (text[value] == ':' || text[value] == '=') {
      ++value;
    } else if (!is_blank(text[value])) {
      continue;
    }
    while (value < text.size() && is_blank(text[value])) ++value;
    ranges.push_back({found, value, scan.value_end(value)});
  }
}

// An authority's user-info ends at its "@", or where no URL can go on (a path, a query, a blank, a quote).
bool ends_user_info(char c) {
  if (c == '@' || c == '/' || c == '?' || c == '#') return true;
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x80 && ends_secret_value(byte);
}

// The user-info of every URL ("https://user:password@host"): the password, or the whole user-info when it
// has no colon (a token written as the user name). A "://" inside the user-info read before adds nothing.
void add_url_user_info_ranges(Scan& scan, std::vector<Range>& ranges) {
  const std::string_view text = scan.text;
  std::size_t read_to = 0;
  for (std::size_t found = text.find("://"); found != npos; found = text.find("://", found + 1)) {
    if (found < read_to) continue;
    const std::size_t start = found + 3;
    std::size_t at = start;
    while (at < text.size() && !ends_user_info(text[at])) ++at;
    read_to = at;
    if (at >= text.size() || text[at] != '@' || at == start) continue;
    const std::size_t colon = text.substr(start, at - start).find(':');
    ranges.push_back({found, colon == npos ? start : start + colon + 1, at});
  }
}

// Query parameters that carry a credential ("?code=…", "&sig=…", "&X-Store-Signature=…", "?key=…"): the
// value, to the next parameter or the fragment.
constexpr std::string_view kQueryNames[] = {"code", "sig",          "signature", "key", "auth",
                                            "otp",  "client_secret", "sas",       "pass"};
// Signed-URL parameters named after their store ("x-…-signature", "x-…-credential", "x-…-security-token").
constexpr std::string_view kQueryNameEnds[] = {"-signature", "-credential", "-security-token", "_signature"};

bool is_credential_query_name(std::string_view name) {
  if (std::find(std::begin(kQueryNames), std::end(kQueryNames), name) != std::end(kQueryNames)) return true;
  return std::any_of(std::begin(kQueryNameEnds), std::end(kQueryNameEnds),
                     [&](std::string_view end) { return name.ends_with(end); });
}

void add_query_parameter_ranges(Scan& scan, std::vector<Range>& ranges) {
  const std::string_view text = scan.text;
  std::size_t fragment = npos;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '?' && text[i] != '&') continue;
    if (text[i] == '?' && (i == 0 || is_blank(text[i - 1]))) continue;
    std::size_t name_end = i + 1;
    while (name_end < text.size() && (is_token_char(text[name_end]) || text[name_end] == '.')) ++name_end;
    if (name_end >= text.size() || text[name_end] != '=' || name_end == i + 1) continue;
    const std::string_view name = std::string_view(scan.folded).substr(i + 1, name_end - i - 1);
    if (!is_credential_query_name(name)) continue;
    const std::size_t value = name_end + 1;
    std::size_t end = scan.value_end(value);
    // The next "#" after the value's start, found once for all later values too.
    if (fragment == npos || (fragment < value && fragment != text.size())) {
      fragment = text.find('#', value);
      if (fragment == npos) fragment = text.size();
    }
    end = std::min(end, fragment);
    ranges.push_back({i + 1, value, end});
    i = name_end;
  }
}

// A command line's credentials: "-u user:password" and "--user user:password" (the password, unless both
// halves are numbers, as a user and group id are), and options named like a password or token followed by
// their value ("--password x", "--api-key=x").
void add_command_line_ranges(Scan& scan, std::vector<Range>& ranges) {
  const std::string_view text = scan.text;
  const std::size_t first_user = text.find(" -u ");
  std::size_t next_colon = npos;    // the first colon at or after the last value's start (the text's size: none)
  std::size_t digits_after = npos;  // the colon whose run of digits after it ends at `digits_end`
  std::size_t digits_end = 0;
  for (std::size_t found = text.find('-'); found != npos; found = text.find('-', found + 1)) {
    if (found > 0 && !is_blank(text[found - 1]) && !is_quote(text[found - 1])) continue;
    const bool long_option = found + 1 < text.size() && text[found + 1] == '-';
    std::size_t name_end = found + (long_option ? 2 : 1);
    while (name_end < text.size() && is_token_char(text[name_end])) ++name_end;
    const std::string_view name = std::string_view(scan.folded).substr(found, name_end - found);
    if (name.empty() || name == "-") continue;
    const bool user = name == "-u" || name == "--user";
    // "-p x" is a password only in a login's command line, after its user ("-u root -p x"); elsewhere it
    // is a port, a path or a parent folder ("mkdir -p x").
    bool secret = name == "-p" && first_user != npos && first_user < found;
    if (long_option) {
      for (const std::string_view word : {"password", "passwd", "token", "secret", "apikey", "api-key", "api_key"})
        secret = secret || name.find(word) != npos;
      secret = secret || name == "--pass" || name == "--pwd";
      // Options that name where a secret is read from, not the secret.
      for (const std::string_view tail : {"file", "path", "stdin", "env"})
        secret = secret && !name.ends_with(tail);
    }
    if (!user && !secret) continue;
    std::size_t value = name_end;
    if (value < text.size() && text[value] == '=') {
      ++value;
    } else if (value < text.size() && is_blank(text[value])) {
      value = skip_blanks(text, value);
    } else {
      continue;
    }
    if (value >= text.size() || text[value] == '-') continue;
    auto [begin, end] = value_range(scan, value);
    if (user) {
      // The values start further right with every option, so the next colon is looked for from where the
      // last search found one, and the digits after a colon are counted once for every value that has it:
      // values that each run far (quotes escaped less and less, closed far away) are not read again.
      if (next_colon == npos || (next_colon < begin && next_colon != text.size())) {
        next_colon = text.find(':', begin);
        if (next_colon == npos) next_colon = text.size();  // none there, nor after any later start
      }
      if (next_colon + 1 >= end) continue;
      if (digits_after != next_colon) {
        digits_after = next_colon;
        digits_end = next_colon + 1;
        while (digits_end < text.size() && is_ascii_digit(text[digits_end])) ++digits_end;
      }
      const bool uid_pair =
          next_colon > begin && digits_end >= end &&
          std::all_of(text.begin() + static_cast<std::ptrdiff_t>(begin),
                      text.begin() + static_cast<std::ptrdiff_t>(next_colon), [](char c) { return is_ascii_digit(c); });
      if (uid_pair) continue;
      begin = next_colon + 1;
    }
    ranges.push_back({found, begin, end});
  }
}

// A Digest answer standing alone (response="…", quoted, as only the Digest scheme writes it); a bare
// "response=ok" is an ordinary word.
void add_digest_response_ranges(Scan& scan, std::vector<Range>& ranges) {
  const std::string_view text = scan.text;
  for (std::size_t found = scan.folded.find("response="); found != npos;
       found = scan.folded.find("response=", found + 1)) {
    const std::size_t value = found + 9;
    const std::size_t quote = quote_at(text, value);
    if (quote == 0 || text[value + quote - 1] != '"') continue;
    ranges.push_back({found, value + quote, scan.quoted_end(value + quote, text.substr(value, quote))});
  }
}

// A chat bot's token: its bot id (five digits or more), a colon and at least thirty letters, digits, "_"
// or "-", standing alone or after "bot" in an API address. The whole token goes.
void add_bot_token_ranges(Scan& scan, std::vector<Range>& ranges) {
  const std::string_view text = scan.text;
  for (std::size_t colon = text.find(':'); colon != npos; colon = text.find(':', colon + 1)) {
    std::size_t start = colon;
    while (start > 0 && is_ascii_digit(text[start - 1])) --start;
    if (colon - start < 5) continue;
    const bool after_bot = start >= 3 && std::string_view(scan.folded).substr(start - 3, 3) == "bot";
    if (start > 0 && is_token_char(text[start - 1]) && !after_bot) continue;
    std::size_t end = colon + 1;
    while (end < text.size() && is_token_char(text[end])) ++end;
    if (end - colon - 1 < 30) continue;
    ranges.push_back({start, start, end});
  }
}

bool is_base64_char(char c) { return is_ascii_alnum(c) || c == '+' || c == '/' || c == '='; }

// "Basic <base64 of user:password>" anywhere in a text, not only after an Authorization name; an ordinary
// "basic idea" does not decode to a user and a password.
void add_basic_credential_ranges(Scan& scan, std::vector<Range>& ranges) {
  const std::string_view text = scan.text;
  for (std::size_t found = scan.folded.find("basic"); found != npos; found = scan.folded.find("basic", found + 1)) {
    std::size_t value = found + 5;
    if (value >= text.size() || !is_blank(text[value])) continue;
    while (value < text.size() && is_blank(text[value])) ++value;
    std::size_t end = value;
    while (end < text.size() && is_base64_char(text[end])) ++end;
    if (end - value < 4) continue;
    auto decoded = base64_decode_text(text.substr(value, end - value));
    if (!decoded || decoded->find(':') == std::string::npos) continue;
    ranges.push_back({found, value, end});
  }
}

// A JSON Web Token written bare: "eyJ" (a base64url JSON object's start), then two more parts split by dots.
void add_jwt_ranges(Scan& scan, std::vector<Range>& ranges) {
  const std::string_view text = scan.text;
  std::size_t read_to = 0;
  for (std::size_t found = text.find("eyJ"); found != npos; found = text.find("eyJ", found + 1)) {
    // One inside a run read before has fewer parts than that run.
    if (found < read_to || (found > 0 && is_token_char(text[found - 1]))) continue;
    std::size_t end = found;
    int dots = 0;
    while (end < text.size() && (is_token_char(text[end]) || text[end] == '.')) {
      dots += text[end] == '.';
      ++end;
    }
    read_to = end;
    if (dots >= 2 && end - found >= 20) ranges.push_back({found, found, end});
  }
}

// A PEM or PGP private key: everything between its BEGIN and END lines.
void add_private_key_ranges(Scan& scan, std::vector<Range>& ranges) {
  const std::string_view text = scan.text;
  std::size_t begin_line = npos;       // the last "-----BEGIN" before the current find
  std::size_t next_begin = text.find("-----BEGIN");
  std::size_t dashes_of = npos;         // the BEGIN line whose first "-----" after it is `dashes`
  std::size_t dashes = npos;
  std::size_t from = 0;
  while (true) {
    const std::size_t found = text.find("PRIVATE KEY", from);
    if (found == npos) return;
    from = found + 1;
    std::size_t value = found + 11;
    if (text.compare(value, 6, " BLOCK") == 0) value += 6;
    if (text.compare(value, 5, "-----") != 0) continue;
    value += 5;
    while (next_begin != npos && next_begin < found) {
      begin_line = next_begin;
      next_begin = text.find("-----BEGIN", next_begin + 1);
    }
    // The BEGIN line must be the one this name ends: no other "-----" between them.
    if (begin_line == npos) continue;
    if (dashes_of != begin_line) {
      dashes_of = begin_line;
      dashes = text.find("-----", begin_line + 10);
    }
    if (dashes < found) continue;
    const std::size_t end = text.find("-----END", value);
    ranges.push_back({begin_line, value, end == npos ? text.size() : end});
    if (end == npos) return;
    from = end;
  }
}

// Key shapes of the common providers, each a fixed prefix and a run of the letters its keys are made of:
// standing alone (after anything but a letter or digit) and long enough to be a key, the whole key goes.
struct KeyShape {
  std::string_view prefix;
  std::size_t min_body;
  bool (*body_char)(char);
  std::size_t max_body = npos;
};

bool is_alnum_char(char c) { return is_ascii_alnum(c); }
bool is_word_char(char c) { return is_ascii_alnum(c) || c == '_'; }
bool is_upper_alnum(char c) { return is_ascii_digit(c) || (c >= 'A' && c <= 'Z'); }
bool is_alnum_dash(char c) { return is_ascii_alnum(c) || c == '-'; }

constexpr KeyShape kKeyShapes[] = {
    {"AIza", 30, is_token_char},   {"ghp_", 30, is_alnum_char},     {"gho_", 30, is_alnum_char},
    {"ghu_", 30, is_alnum_char},   {"ghs_", 30, is_alnum_char},     {"ghr_", 30, is_alnum_char},
    {"github_pat_", 20, is_word_char}, {"glpat-", 20, is_token_char}, {"xoxb-", 10, is_alnum_dash},
    {"xoxp-", 10, is_alnum_dash},  {"xoxa-", 10, is_alnum_dash},    {"xoxr-", 10, is_alnum_dash},
    {"xoxs-", 10, is_alnum_dash},  {"xapp-", 10, is_alnum_dash},    {"sk_live_", 10, is_alnum_char},
    {"sk_test_", 10, is_alnum_char}, {"rk_live_", 10, is_alnum_char}, {"rk_test_", 10, is_alnum_char},
    {"whsec_", 10, is_alnum_char}, {"hf_", 30, is_alnum_char},      {"gsk_", 30, is_alnum_char},
    {"npm_", 30, is_alnum_char},   {"pypi-", 50, is_token_char},    {"AKIA", 16, is_upper_alnum, 16},
    {"ASIA", 16, is_upper_alnum, 16},
};

void add_key_shape_ranges(Scan& scan, std::vector<Range>& ranges) {
  const std::string_view text = scan.text;
  for (const KeyShape& shape : kKeyShapes) {
    std::size_t read_to = 0;
    for (std::size_t found = text.find(shape.prefix); found != npos; found = text.find(shape.prefix, found + 1)) {
      if (found < read_to || !starts_word(text, found)) continue;
      std::size_t end = found + shape.prefix.size();
      while (end < text.size() && shape.body_char(text[end])) ++end;
      read_to = end;
      const std::size_t body = end - found - shape.prefix.size();
      if (body < shape.min_body || body > shape.max_body) continue;
      if (end < text.size() && is_ascii_alnum(text[end])) continue;
      ranges.push_back({found, found, end});
    }
  }
}

// "sk-" keys standing alone: from the "s" to the value's end. The "sk-" inside "task-list" or
// "[task-notification]" is no key.
void add_sk_key_ranges(Scan& scan, std::vector<Range>& ranges) {
  for (std::size_t found = scan.folded.find("sk-"); found != npos; found = scan.folded.find("sk-", found + 1)) {
    if (!starts_sk_key(scan.text, found)) continue;
    ranges.push_back({found, found, scan.value_end(found + 3)});
  }
}

// The byte ranges of `scan`'s text that hold secret values, by every form, all found on the same text, so
// masking one can never hide another's key.
std::vector<Range> secret_ranges(Scan& scan) {
  std::vector<Range> ranges;
  add_bearer_ranges(scan, ranges);
  add_key_word_ranges(scan, ranges);
  add_quoted_name_ranges(scan, ranges);
  add_multipart_ranges(scan, ranges);
  add_webhook_path_ranges(scan, ranges);
  add_url_user_info_ranges(scan, ranges);
  add_query_parameter_ranges(scan, ranges);
  add_command_line_ranges(scan, ranges);
  add_digest_response_ranges(scan, ranges);
  add_bot_token_ranges(scan, ranges);
  add_basic_credential_ranges(scan, ranges);
  add_jwt_ranges(scan, ranges);
  add_private_key_ranges(scan, ranges);
  add_key_shape_ranges(scan, ranges);
  add_sk_key_ranges(scan, ranges);
  return ranges;
}

// Member names whose values are credentials whatever they hold. "sessionkey" covers the cloud session
// credential, which would otherwise be uploaded in the clear.
constexpr std::string_view kSecretNames[] = {"pass", "auth", "key", "pin", "otp", "passphrase"};
constexpr std::string_view kSecretKeyParts[] = {
    "token",       "apikey",      "api_key",    "api-key",     "authorization", "cookie",
    "password",    "passwd",      "pwd",        "secret",      "sessionkey",    "session_key",
    "session-key", "private_key", "privatekey", "private-key", "credential",    "aeskey",
    "aes_key",     "ticket",      "access_key", "accesskey",   "密码",          "令牌",
    "密钥",        "口令"};

// ---- readings ----
//
// A text may carry a credential behind escapes, entities or look-alike characters that hide its form from
// the rules above: percent-encoding at any depth ("token%3Dsk-…", "%22ghp_…", "Bearer%20x"), JSON's "\u0022"
// and "\t", a language's "\x22", HTML's "&#115;k-", full-width letters, a no-break space after "Bearer", a
// soft hyphen inside "sk-", a UTF-16 text's zero bytes, quoted-printable's "api=5Fkey=3D". Each rule is run on
// the text as read that way too, and what it finds there is mapped back onto the original bytes, so a form
// counts where its read text has it: its name, its separator and the start of its word.

bool has_quoted_printable(std::string_view text) {
  const auto upper_hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); };
  for (std::size_t i = text.find('='); i != npos && i + 2 < text.size(); i = text.find('=', i + 1))
    if (upper_hex(text[i + 1]) && upper_hex(text[i + 2])) return true;
  return false;
}

void add_read_ranges(const ReadText& layer, std::vector<Range>& ranges) {
  Scan scan(layer.text);
  for (const Range& r : secret_ranges(scan)) {
    const auto [begin, end] = layer.original(r.begin, r.end);
    ranges.push_back({layer.from[std::min(r.key, layer.text.size())], begin, end});
  }
}

void add_decoded_ranges_of(std::string_view text, std::vector<Range>& ranges);

// A credential inside base64 (a JSON config, a data: URL, a header's value encoded whole, a gzip or zlib
// stream): every run of base64 long enough to hold one is decoded (and inflated), and what the rules find in
// a decoded text that is UTF-8 masks the base64 characters its bytes were encoded in (a compressed stream's
// run whole).
void add_base64_ranges(std::string_view text, std::vector<Range>& ranges) {
  // The decoded runs one after another, a line break between them, read by the rules at once: a text of
  // many short runs costs one reading, not one a run.
  struct Piece {
    std::size_t decoded_at;
    std::size_t decoded_size;
    std::size_t run_start;
    std::size_t run_size;
    bool inflated;
  };
  std::string joined;
  std::vector<Piece> pieces;
  for_each_base64_run(text, false, [&](const Base64Run& run) {
    if (run.unread || !unicode::is_valid_utf8(run.decoded)) return;
    pieces.push_back({joined.size(), run.decoded.size(), run.start, run.size, run.inflated});
    joined += run.decoded;
    joined += '\n';
  });
  if (pieces.empty()) return;
  Scan scan(joined);
  std::vector<Range> found = secret_ranges(scan);
  add_decoded_ranges_of(joined, found);
  for (const Range& r : found) {
    auto it = std::upper_bound(pieces.begin(), pieces.end(), r.begin,
                               [](std::size_t at, const Piece& p) { return at < p.decoded_at; });
    if (it == pieces.begin()) continue;
    const Piece& p = *std::prev(it);
    if (r.begin > p.decoded_at + p.decoded_size) continue;
    if (p.inflated) {
      ranges.push_back({p.run_start, p.run_start, p.run_start + p.run_size});
      continue;
    }
    // Each decoded byte's group of three stands as four characters.
    const std::size_t begin = r.begin - p.decoded_at;
    const std::size_t end = std::min(std::max(r.end, r.begin) - p.decoded_at, p.decoded_size);
    const std::size_t from = p.run_start + begin / 3 * 4;
    const std::size_t to = p.run_start + std::min(p.run_size, (end + 2) / 3 * 4);
    ranges.push_back({from, from, std::max(from, to)});
  }
}

// What every rule finds in the text as read, one layer over another (a value encoded twice, "&amp;#115;k-…",
// shows its form in the second), and once more read as quoted-printable. At most three layers, so a text of
// escapes over escapes costs a few readings, not one a layer.
void add_decoded_ranges_of(std::string_view text, std::vector<Range>& ranges) {
  constexpr int kLayers = 3;
  std::optional<ReadText> layer;
  for (int round = 0; round < kLayers; ++round) {
    auto next = layer ? read_layer(layer->text, &*layer, {}) : read_layer(text, nullptr, {});
    if (!next) break;
    layer = std::move(next);
    add_read_ranges(*layer, ranges);
  }
  if (has_quoted_printable(text)) {
    if (auto qp = read_layer(text, nullptr, {.quoted_printable = true})) add_read_ranges(*qp, ranges);
  }
}

void add_decoded_ranges(std::string_view text, std::vector<Range>& ranges) {
  add_decoded_ranges_of(text, ranges);
  add_base64_ranges(text, ranges);
}

}  // namespace

bool starts_sk_key(std::string_view text, std::size_t found) {
  if (!starts_word(text, found)) return false;
  // At most twenty bytes are read: a text of "sk-" over and over must not be read to its end each time.
  const std::size_t limit = std::min(text.size(), found + 3 + 20);
  for (std::size_t i = found + 3; i < limit && is_token_char(text[i]); ++i) {
    const char c = text[i];
    if (is_ascii_digit(c) || c == '_' || (c >= 'A' && c <= 'Z') || i + 1 == found + 3 + 20) return true;
  }
  return false;
}

std::string redact_around(std::string_view text, std::vector<FixedValue> fixed, std::string_view mask,
                          Yield yield) {
  Scan scan(text);
  std::vector<Range> found = secret_ranges(scan);
  add_decoded_ranges(text, found);
  // The spans of the fixed rule, joined where they overlap, to look each found range's start up in.
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  spans.reserve(fixed.size());
  for (const auto& f : fixed) spans.emplace_back(f.marker, f.end);
  std::sort(spans.begin(), spans.end());
  std::vector<std::pair<std::size_t, std::size_t>> joined;
  for (const auto& span : spans) {
    if (!joined.empty() && span.first <= joined.back().second) {
      joined.back().second = std::max(joined.back().second, span.second);
    } else {
      joined.push_back(span);
    }
  }
  const auto inside_span = [&](std::size_t i) {
    auto it = std::upper_bound(joined.begin(), joined.end(), std::pair{i, npos});
    return it != joined.begin() && i <= std::prev(it)->second;
  };
  std::vector<std::pair<std::size_t, std::size_t>> masks;
  masks.reserve(found.size() + fixed.size());
  for (const auto& f : fixed) masks.emplace_back(f.begin, f.end);
  for (const auto& r : found) {
    if (!joined.empty() && (inside_span(r.begin) || (yield == Yield::kNameAndValue && inside_span(r.key))))
      continue;
    masks.emplace_back(r.begin, r.end);
  }
  // A secret the program holds goes by its value, whatever rule stands around it.
  add_remembered_secret_ranges(text, masks);
  return apply_masks(text, std::move(masks), mask);
}

std::string redact_secrets(std::string_view text, std::string_view mask) {
  return redact_around(text, {}, mask, Yield::kValue);
}

nlohmann::json redact_json_value_with(nlohmann::json value, TextMasker mask_text) {
  if (value.is_string()) return mask_text(value.get_ref<const std::string&>());
  if (value.is_array()) {
    for (auto& item : value) item = redact_json_value_with(std::move(item), mask_text);
    return value;
  }
  if (value.is_object()) {
    json out = json::object();
    for (auto& [key, member] : value.items()) {
      auto [k, v] = redact_json_member_with(key, std::move(member), mask_text);
      out[k] = std::move(v);
    }
    return out;
  }
  return value;
}

namespace {
std::string mask_with_default(std::string_view text) { return redact_secrets(text); }
}  // namespace

nlohmann::json redact_json_value(nlohmann::json value) {
  return redact_json_value_with(std::move(value), mask_with_default);
}

bool names_a_secret(std::string_view member_name) {
  const std::string folded = unicode::ascii_lower(member_name);
  if (std::find(std::begin(kSecretNames), std::end(kSecretNames), folded) != std::end(kSecretNames))
    return true;
  return std::any_of(std::begin(kSecretKeyParts), std::end(kSecretKeyParts),
                     [&](std::string_view part) { return folded.find(part) != std::string::npos; });
}

std::pair<std::string, nlohmann::json> redact_json_member_with(std::string key, nlohmann::json value,
                                                               TextMasker mask_text) {
  // A credential can be a member's name too (tokens kept as the keys of a map).
  const bool secret = names_a_secret(key);
  std::string name = mask_text(key);
  if (secret) return {std::move(name), json("[REDACTED]")};
  return {std::move(name), redact_json_value_with(std::move(value), mask_text)};
}

std::pair<std::string, nlohmann::json> redact_json_member(std::string key, nlohmann::json value) {
  return redact_json_member_with(std::move(key), std::move(value), mask_with_default);
}

}  // namespace tarvo::logging::redact
