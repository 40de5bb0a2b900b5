#pragma once
// Typed JSON records: a struct declares its JSON form once and is read and written through it.
//
//   struct Attachment {
//     std::string id;
//     std::string file_name;
//     std::uint64_t size = 0;
//     std::optional<std::string> mime_type;
//     bool inline_preview = true;
//
//     static auto json_record() {
//       using tarvo::field;
//       return tarvo::record("Attachment",
//                            field("id", &Attachment::id),
//                            field("fileName", &Attachment::file_name).alias("file_name"),
//                            field("size", &Attachment::size),
//                            field("mimeType", &Attachment::mime_type).skip_if_none(),
//                            field("inlinePreview", &Attachment::inline_preview).or_default());
//     }
//   };
//
//   Result<Attachment> a = tarvo::from_json_text<Attachment>(text);   // strict text -> record
//   Result<Attachment> b = tarvo::decode<Attachment>(json_value);     // already parsed value -> record
//   nlohmann::ordered_json j = tarvo::encode(*a);                     // keys in declaration order
//   std::string s = tarvo::to_json_text(*a);                          // compact; to_json_pretty for two
//   spaces
//
// Reading rules: members are matched by exact key (or an alias); unknown keys are skipped with their values;
// a field given twice (also under two of its names) fails with "duplicate field `x`"; a required field that
// is absent fails with "missing field `x`" (the first one in declaration order). A field is required unless
// it is a std::optional (absent or null reads as none) or marked or_default() (absent keeps the value the
// struct's own initialiser gives). Wrong JSON types fail with "invalid type: <what was found>, expected
// <what was wanted>" ("invalid type: null, expected a string"), integers out of their type's range with
// "invalid value: integer `300`, expected u8", and a number with a fraction or exponent is never an integer.
// accept_array() lets the record also be read from an array of its fields in declaration order ("invalid
// length 2, expected struct Attachment with 5 elements" when a required one is missing). Errors from
// from_json_text end with " at line L column C"; errors from decode() carry no position.
//
// Writing rules: fields in declaration order; std::nullopt as null unless skip_if_none(); maps and free-form
// JSON values with keys in ascending byte order.
//
// Supported field types: bool, std::string, every integer type (range-checked: u8 ... u64, i8 ... i64),
// float and double, std::optional, std::vector, std::map / std::unordered_map with string keys, other
// records, enums that declare json_enum() (see common/json_record_decl.h), nlohmann::json and nlohmann::ordered_json (any value,
// kept as is) and std::chrono::system_clock::time_point (RFC 3339 text). Other types specialise JsonCodec
// (common/json_codec.h).
//
// Declaring a record, an enum or a variant needs only common/json_record_decl.h.
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/json_codec.h"
#include "common/json_codec_containers.h"
#include "common/json_decode_context.h"
#include "common/result.h"

namespace tarvo {

// ---- entry points ----

// Reads a value of type T from an already parsed JSON value. Errors carry no position.
template <class T>
Result<T> decode(const nlohmann::json& value) {
  DecodeContext cx(false);
  T out{};
  if (JsonCodec<T>::decode(value, out, cx)) return out;
  return fail(cx.error());
}

template <class T>
Result<T> decode(const nlohmann::ordered_json& value) {
  return decode<T>(nlohmann::json(value));
}

// Reads a value of type T from JSON text with the strict reader. Errors end with " at line L column C".
template <class T>
Result<T> from_json_text(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed) return fail(parsed.error());
  DecodeContext cx(true);
  T out{};
  if (JsonCodec<T>::decode(*parsed, out, cx)) return out;
  return fail(cx.error_in(text));
}

template <class T>
nlohmann::ordered_json encode(const T& value) {
  return JsonCodec<T>::encode(value);
}

template <class T>
std::string to_json_text(const T& value) {
  return to_json_text(JsonCodec<T>::encode(value));
}

template <class T>
std::string to_json_pretty(const T& value) {
  return to_json_pretty(JsonCodec<T>::encode(value));
}

}  // namespace tarvo
