// Remembered secrets are looked up in two readings of a text: as it is, and read with its escapes, entities,
// look-alike characters, zero bytes, blanks, line breaks and string joins undone and its letters folded
// (redact_reading.h), where the value is looked up as that same reading reads it, as hex digits and in
// base64; and in every layer the text's base64 runs carry (encoded_layers.h). A base64 text holding the
// value somewhere inside a longer text (a JSON config, a data: URL) spells it in one of three ways, by where it starts within a group of three
// bytes: the stretch of each spelling that depends on the value's bytes alone is what is looked up.
#include "logging/secret_values.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "common/base64.h"
#include "common/unicode.h"
#include "logging/encoded_layers.h"
#include "logging/log_redact.h"
#include "logging/redact_reading.h"

namespace tarvo::logging::redact {

namespace {

constexpr std::size_t kShortest = 8;
constexpr std::size_t kLongest = 4096;
constexpr std::size_t kMostRemembered = 1024;
constexpr int kLayers = 3;
constexpr ReadingRules kJoined{.join_lines = true};

struct Remembered {
  std::string value;
  // Looked up in the text as read with its lines joined.
  std::vector<std::string> read_forms;
  // Looked up byte for byte in a decoded layer, text or binary: the value's UTF-8 and UTF-16 bytes.
  std::vector<std::string> byte_forms;
};

// `value`'s UTF-16 bytes in either order, as a shell's encoded command or a Windows program writes them.
std::string utf16_of(std::string_view value, bool little_endian) {
  std::string out;
  out.reserve(value.size() * 2);
  const auto unit = [&](std::uint32_t u) {
    const char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
    out += little_endian ? lo : hi;
    out += little_endian ? hi : lo;
  };
  for (std::size_t i = 0; i < value.size();) {
    const char32_t c = unicode::next_scalar(value, i);
    if (c >= 0x10000) {
      unit(0xD800 + ((c - 0x10000) >> 10));
      unit(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      unit(c);
    }
  }
  return out;
}

// The base64 characters that depend only on `value`'s bytes when `offset` bytes of a group stand before it.
std::string base64_core(std::string_view value, std::size_t offset, Base64Alphabet alphabet) {
  std::string bytes(offset, '\0');
  bytes.append(value);
  const std::string encoded = base64_encode(bytes, alphabet, Base64Padding::Unpadded);
  const std::size_t skip = (offset * 8 + 5) / 6;
  const std::size_t whole = bytes.size() * 8 / 6;
  if (whole <= skip) return {};
  return encoded.substr(skip, whole - skip);
}

std::string hex_of(std::string_view value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(value.size() * 2);
  for (const char c : value) {
    out += kDigits[static_cast<unsigned char>(c) >> 4];
    out += kDigits[static_cast<unsigned char>(c) & 0x0F];
  }
  return out;
}

Remembered remembered_of(std::string_view value) {
  Remembered r;
  r.value = std::string(value);
  const auto add = [&](std::string form) {
    form = unicode::ascii_lower(form);
    if (form.size() >= kShortest && std::find(r.read_forms.begin(), r.read_forms.end(), form) == r.read_forms.end())
      r.read_forms.push_back(std::move(form));
  };
  const auto read = read_deep(value, kLayers, kJoined);
  add(read ? read->text : r.value);
  // Its bytes as hex digits (a dump, a hash-like field), in either case since the reading is folded.
  add(hex_of(value));
  for (const auto alphabet : {Base64Alphabet::Standard, Base64Alphabet::UrlSafe})
    for (std::size_t offset = 0; offset < 3; ++offset) add(base64_core(value, offset, alphabet));
  r.byte_forms = {r.value, utf16_of(value, true), utf16_of(value, false)};
  return r;
}

class Registry {
 public:
  void add(std::string_view value) {
    std::unique_lock lock(mutex_);
    for (const auto& r : values_)
      if (r->value == value) return;
    if (values_.size() >= kMostRemembered) values_.erase(values_.begin());
    values_.push_back(std::make_shared<const Remembered>(remembered_of(value)));
    any_.store(true, std::memory_order_release);
  }
  void clear() {
    std::unique_lock lock(mutex_);
    values_.clear();
    any_.store(false, std::memory_order_release);
  }
  std::vector<std::shared_ptr<const Remembered>> snapshot() const {
    if (!any_.load(std::memory_order_acquire)) return {};
    std::shared_lock lock(mutex_);
    return values_;
  }

 private:
  mutable std::shared_mutex mutex_;
  std::vector<std::shared_ptr<const Remembered>> values_;
  std::atomic<bool> any_{false};
};

// Never destroyed: the log writer's thread masks lines while the process exits.
Registry& registry() {
  static Registry* const r = new Registry;
  return *r;
}

template <class Found>
void each_occurrence(std::string_view text, std::string_view form, Found found) {
  if (form.empty()) return;
  for (std::size_t at = text.find(form); at != std::string_view::npos; at = text.find(form, at + form.size()))
    found(at, at + form.size());
}

}  // namespace

bool is_rememberable_secret(std::string_view value) {
  if (value.size() < kShortest || value.size() > kLongest) return false;
  if (value.front() == '{' || value.front() == '[') return false;
  bool lower = false, upper = false, digit = false, other = false;
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F) return false;
    lower = lower || (c >= 'a' && c <= 'z');
    upper = upper || (c >= 'A' && c <= 'Z');
    digit = digit || (c >= '0' && c <= '9');
    other = other || !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'));
  }
  // A plain word ("production", "localhost") would mask every ordinary use of it.
  const int kinds = int(lower) + int(upper) + int(digit) + int(other);
  return kinds >= 2 || value.size() >= 16;
}

void remember_secret(std::string_view value) {
  if (is_rememberable_secret(value)) registry().add(value);
}

void forget_remembered_secrets() { registry().clear(); }

namespace {

// The words of a setting's name, in lower case: split at anything not a letter or digit and where a
// lower-case letter meets a capital ("apiKey", "DB_PASSWORD", "x-auth-token").
std::vector<std::string> name_words(std::string_view name) {
  std::vector<std::string> words(1);
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    const bool camel = i > 0 && c >= 'A' && c <= 'Z' && name[i - 1] >= 'a' && name[i - 1] <= 'z';
    if ((!alnum || camel) && !words.back().empty()) words.emplace_back();
    if (alnum) words.back() += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  }
  if (words.back().empty()) words.pop_back();
  return words;
}

bool names_a_secret_setting(std::string_view name) {
  static constexpr std::string_view kWords[] = {
      "key",     "keys",     "apikey",     "token",       "tokens",      "secret", "secrets", "password",
      "passwd",  "pwd",      "pass",       "passphrase",  "credential",  "credentials", "cred", "creds",
      "cookie",  "cookies",  "session",    "sessions",    "sessionid",   "sid",    "private", "privatekey",
      "pat",     "pin",      "otp",        "signature",   "sig",         "salt",   "bearer",  "jwt"};
  // Words that name a secret inside a longer one ("GITHUBTOKEN", "dbpassword", "x_oauth2").
  static constexpr std::string_view kParts[] = {"token", "secret", "passw", "credential", "apikey",
                                                "privatekey", "sessionkey", "accesskey", "cookie"};
  std::string joined;
  for (const std::string& word : name_words(name)) {
    if (std::find(std::begin(kWords), std::end(kWords), word) != std::end(kWords)) return true;
    // "auth", "oauth", "authorization", "authkey", but not the author of a commit.
    const std::size_t auth = word.find("auth");
    if (auth != std::string::npos && (word.compare(auth, 6, "author") != 0 || word.compare(auth, 8, "authoriz") == 0))
      return true;
    joined += word;
  }
  return std::any_of(std::begin(kParts), std::end(kParts),
                     [&](std::string_view part) { return joined.find(part) != std::string::npos; });
}

// A long token of high entropy: letters and digits (and the few marks tokens and base64 use) and nothing
// else, no words joined by marks, at least 20 characters, about 3.5 bits a character or more.
bool has_token_shape(std::string_view v) {
  if (v.size() < 20 || v.size() > kLongest) return false;
  if (v.front() == '/' || v.front() == '-' || v.front() == '+' || v.front() == '_') return false;
  bool letter = false, digit = false;
  int counts[128] = {};
  for (const char c : v) {
    const bool lower = c >= 'a' && c <= 'z', upper = c >= 'A' && c <= 'Z', number = c >= '0' && c <= '9';
    if (!(lower || upper || number || c == '+' || c == '/' || c == '=' || c == '_' || c == '-')) return false;
    letter = letter || lower || upper;
    digit = digit || number;
    ++counts[static_cast<unsigned char>(c)];
  }
  if (!letter || !digit) return false;
  // Words joined by marks ("my_service_account_2", "src/app/data2"): a name, not a token.
  int words = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= v.size(); ++i) {
    if (i < v.size() && v[i] != '_' && v[i] != '-' && v[i] != '/' && v[i] != '+') continue;
    const std::string_view part = v.substr(start, i - start);
    const bool all_lower = std::all_of(part.begin(), part.end(), [](char c) { return c >= 'a' && c <= 'z'; });
    const bool all_upper = std::all_of(part.begin(), part.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
    if (part.size() >= 3 && (all_lower || all_upper)) ++words;
    start = i + 1;
  }
  if (words >= 2) return false;
  double bits = 0;
  for (const int n : counts) {
    if (n == 0) continue;
    const double p = static_cast<double>(n) / static_cast<double>(v.size());
    bits -= p * std::log2(p);
  }
  return bits >= 3.5;
}

// Where the password of a URL ("scheme://user:password@host/...") stands in it; none without one.
std::optional<std::pair<std::size_t, std::size_t>> url_password(std::string_view value) {
  const std::size_t scheme = value.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  const std::size_t from = scheme + 3;
  const std::size_t authority_end = std::min(value.find_first_of("/?#", from), value.size());
  const std::string_view authority = value.substr(from, authority_end - from);
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return std::pair{from + colon + 1, from + at};
}

}  // namespace

bool is_secret_setting(std::string_view name, std::string_view value) {
  // The shell's working folders, though "pwd" names a password elsewhere.
  const std::string folded = unicode::ascii_lower(name);
  const bool folder = folded == "pwd" || folded == "oldpwd";
  if (!folder && (names_a_secret_setting(name) || names_a_secret(name))) return true;
  if (has_token_shape(value)) return true;
  // A credential's form the rules know (a provider's key, a bearer or basic credential, a JSON Web Token, a
  // private key): what they would mask in the value alone. A URL's password is its own secret, the URL
  // around it none.
  std::string probe(value);
  if (const auto password = url_password(value)) {
    const std::size_t user = value.find("://") + 3;
    probe.erase(user, password->second + 1 - user);
  }
  return redact_secrets(probe) != probe;
}

void remember_secret_setting(std::string_view name, std::string_view value) {
  if (is_secret_setting(name, value)) remember_secret(value);
  if (const auto range = url_password(value)) {
    const std::string_view password = value.substr(range->first, range->second - range->first);
    remember_secret(password);
    if (const auto decoded = read_layer(password, nullptr, {})) remember_secret(decoded->text);
  }
}

namespace {

// Every form of every value in `text` and in each of its readings (one layer over another, A-Z folded):
// `found(begin, end)` in `text`'s bytes. Each layer is looked in, not only the last: reading one layer more
// can join a value with a stray byte before it ("%" and "%42…" make "%B…", which reads on as an escape).
template <class Found>
void look_up_readings(std::string_view text, const std::vector<std::shared_ptr<const Remembered>>& values,
                      Found found) {
  const auto look_in = [&](std::string_view read, const ReadText* layer) {
    const std::string folded = unicode::ascii_lower(read);
    for (const auto& r : values)
      for (const auto& form : r->read_forms)
        each_occurrence(folded, form, [&](std::size_t b, std::size_t e) {
          if (layer) {
            const auto [from, to] = layer->original(b, e);
            found(from, to);
          } else {
            found(b, e);
          }
        });
  };
  for (const auto& r : values) each_occurrence(text, r->value, found);
  look_in(text, nullptr);
  std::optional<ReadText> layer;
  for (int round = 0; round < kLayers; ++round) {
    auto next = layer ? read_layer(layer->text, &*layer, kJoined) : read_layer(text, nullptr, kJoined);
    if (!next) break;
    layer = std::move(next);
    look_in(layer->text, &*layer);
  }
}

}  // namespace

void add_remembered_secret_ranges(std::string_view text, std::vector<std::pair<std::size_t, std::size_t>>& out) {
  const auto values = registry().snapshot();
  if (values.empty() || text.size() < kShortest) return;
  // The text's escapes and layers undone, its letters folded (a value written in upper or lower case, hex
  // digits of either case).
  look_up_readings(text, values, [&](std::size_t b, std::size_t e) { out.emplace_back(b, e); });
  // A value in a layer base64 carries (its UTF-16 bytes, base64 again, a compressed stream, a zip member):
  // the run goes whole, since its characters do not map onto the value's bytes. A run read past a bound
  // is masked unread: a hostile text of many or large streams hides nothing behind them.
  for_each_run_holding(
      text,
      [&](const DecodedLayer& layer) {
        for (const auto& r : values)
          for (const auto& form : r->byte_forms)
            if (layer.bytes.find(form) != std::string_view::npos) return true;
        if (!layer.text_like) return false;
        bool holds = false;
        look_up_readings(layer.bytes, values, [&](std::size_t, std::size_t) { holds = true; });
        return holds;
      },
      [&](std::size_t start, std::size_t size) { out.emplace_back(start, start + size); });
}

std::string mask_remembered_secrets(std::string_view text, std::string_view mask) {
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  add_remembered_secret_ranges(text, ranges);
  if (ranges.empty()) return std::string(text);
  return apply_masks(text, std::move(ranges), mask);
}

std::string apply_masks(std::string_view text, std::vector<std::pair<std::size_t, std::size_t>> ranges,
                        std::string_view mask) {
  std::sort(ranges.begin(), ranges.end());
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (std::size_t i = 0; i < ranges.size();) {
    const std::size_t begin = std::max(ranges[i].first, pos);
    std::size_t end = ranges[i].second;
    for (++i; i < ranges.size() && ranges[i].first <= end; ++i) end = std::max(end, ranges[i].second);
    out.append(text.substr(pos, begin - pos));
    out += mask;
    pos = std::max(pos, std::min(end, text.size()));
  }
  out.append(text.substr(std::min(pos, text.size())));
  return out;
}

}  // namespace tarvo::logging::redact
