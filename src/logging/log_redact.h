#pragma once
// Masking credentials in free texts and JSON values before they are stored or sent anywhere: "key=value",
// "key: value" and JSON members under a credential's name (in English and Chinese, with ASCII or full-width
// separators, in JSON written once or several times over), authorization headers of every scheme, bearer
// and basic credentials, URL user-info and signature or code parameters, command-line passwords, chat bot
// tokens, bare JSON Web Tokens, PEM and PGP private keys, the common providers' key shapes and "sk-" keys.
// The rules also read the text as its escapes, entities, look-alike letters and spaces, soft hyphens, zero
// bytes, quoted-printable and base64 spell it (redact_reading.h), and multipart form fields; every secret the
// program holds goes by its value besides (secret_values.h).
//
// Every scan runs in time linear in the text: no search starts over on what an earlier one has read, so a
// hostile text of many half-written forms costs what a plain one does.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarvo::logging::redact {

inline constexpr std::string_view kMask = "[REDACTED]";

// Every secret value in `text` replaced by `mask`; the names and the words around them stay.
std::string redact_secrets(std::string_view text, std::string_view mask = kMask);
// Strings masked as texts; members whose names hold a credential's name masked whole, whatever they hold;
// a credential used as a member name masked in the name.
nlohmann::json redact_json_value(nlohmann::json value);
std::pair<std::string, nlohmann::json> redact_json_member(std::string key, nlohmann::json value);
// The same walk with another rule for texts (the telemetry file's own markers): every string and member
// name goes through `mask_text`, members named like a credential are masked whole.
using TextMasker = std::string (*)(std::string_view text);
nlohmann::json redact_json_value_with(nlohmann::json value, TextMasker mask_text);
std::pair<std::string, nlohmann::json> redact_json_member_with(std::string key, nlohmann::json value,
                                                               TextMasker mask_text);
// Whether a member of that name holds a credential whatever its value (its A-Z folded).
bool names_a_secret(std::string_view member_name);

// A value that a caller's own fixed rule masks: [begin, end) goes (it may be empty: the mask is inserted
// there), and [marker, end) is the span that rule decided. The program's rule adds nothing that starts inside
// such a span, so the fixed rule's result stands wherever it applies (see `Yield`).
struct FixedValue {
  std::size_t marker = 0;
  std::size_t begin = 0;
  std::size_t end = 0;
};

// The values behind each occurrence of `marker`, found left to right (ASCII case folded when `fold_case`),
// the search going on behind each value. A value runs from behind the marker, or from the marker's own
// first byte when `mask_marker`, to `value_end(text, start)`.
template <class End, class Accept>
void find_marker_values(std::string_view text, std::string_view folded, std::string_view marker,
                        bool mask_marker, End value_end, std::vector<FixedValue>& out, Accept accept) {
  std::size_t from = 0;
  while (from <= folded.size()) {
    const std::size_t found = folded.find(marker, from);
    if (found == std::string_view::npos) return;
    if (!accept(found)) {
      from = found + 1;
      continue;
    }
    const std::size_t start = found + marker.size();
    const std::size_t end = value_end(text, start);
    out.push_back({found, mask_marker ? found : start, end});
    from = end > found ? end : found + 1;
  }
}
template <class End>
void find_marker_values(std::string_view text, std::string_view folded, std::string_view marker,
                        bool mask_marker, End value_end, std::vector<FixedValue>& out) {
  find_marker_values(text, folded, marker, mask_marker, value_end, out, [](std::size_t) { return true; });
}

// Whether the "sk-" at `found` starts a provider key: it stands at a word's start (not the "sk-" of
// "task-1" or "desk-click") and what follows is key-like (a digit, a capital or "_" in it, or twenty
// letters and more), not a word ("sk-learn").
bool starts_sk_key(std::string_view text, std::size_t found);

// What the program's rule leaves to a fixed rule: a value it finds that starts inside a fixed span
// (`kValue`), or also one whose name stands inside such a span (`kNameAndValue`: a text such as
// `token="x"`, whose fixed value is empty, then keeps the fixed rule's result exactly).
enum class Yield { kValue, kNameAndValue };

// `fixed` masked as given, then every secret the program's rule finds outside their spans.
std::string redact_around(std::string_view text, std::vector<FixedValue> fixed, std::string_view mask,
                          Yield yield);

}  // namespace tarvo::logging::redact
