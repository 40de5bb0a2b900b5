// Remembered secrets are looked up in two readings of a text: as it is, and read with its escapes, entities,
// look-alike characters, zero bytes, blanks, line breaks and string joins undone and its letters folded
// (redact_reading.h), where the value is looked up as that same reading reads it, as hex digits and in
// base64; and in every compressed stream the text carries in base64. A base64 text holding the value somewhere inside a longer text
// (a JSON config, a data: URL) spells it in one of three ways, by where it starts within a group of three
// bytes: the stretch of each spelling that depends on the value's bytes alone is what is looked up.
#include "logging/secret_values.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "common/base64.h"
#include "common/unicode.h"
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
};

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
  // A value inside a compressed stream in base64: the run goes whole, since its characters do not map onto
  // the value's bytes.
  for_each_base64_run(text, true, [&](const Base64Run& run) {
    // One past the bound is masked unread: a hostile text of many small streams hides nothing behind them.
    bool holds = run.unread;
    look_up_readings(run.decoded, values, [&](std::size_t, std::size_t) { holds = true; });
    if (holds) out.emplace_back(run.start, run.start + run.size);
  });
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
