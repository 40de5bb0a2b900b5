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
// records, enums that declare json_enum() (below), nlohmann::json and nlohmann::ordered_json (any value,
// kept as is) and std::chrono::system_clock::time_point (RFC 3339 text). Other types specialise JsonCodec.
//
// Enums name their variants once, by a function found next to the enum:
//
//   enum class Role { User, Assistant };
//   inline auto json_enum(Role) { return tarvo::enum_names<Role>({{Role::User, "user"}, {Role::Assistant,
//   "assistant"}}); }
//
// An unknown name fails with "unknown variant `x`, expected `user` or `assistant`" ("expected one of `a`,
// `b`, `c`" for three or more). A value listed twice accepts its second name when reading and writes the
// first.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "common/json.h"

namespace tarvo {

// Collects the first failure of a decode: its message, how it is placed in the text, and the path to the
// value it is about (built while the failure travels outwards).
class DecodeContext {
 public:
  explicit DecodeContext(bool from_text = false) : from_text_(from_text) {}
  // True while reading a document given as text (some failures then read as the text reader's).
  bool from_text() const { return from_text_; }

  // Every failure returns false, so a codec can `return cx.invalid_type(value, "a string");`.
  bool fail(std::string message, json_detail::At at = json_detail::At::AfterValue);
  bool invalid_type(const nlohmann::json& value, std::string_view expected);
  bool invalid_value(const nlohmann::json& value, std::string_view expected);
  bool invalid_length(std::size_t length, std::string_view expected);
  bool missing_field(std::string_view name);
  bool duplicate_field(std::string_view name);
  bool unknown_field(std::string_view name, const std::vector<std::string_view>& expected);
  bool unknown_variant(std::string_view name, const std::vector<std::string_view>& expected);

  void in_key(const std::string& key);
  void in_index(std::size_t index);

  const std::string& message() const { return message_; }
  Error error() const { return Error(message_); }
  // The message with " at line L column C" of the failing value in `text`.
  Error error_in(std::string_view text) const;
  // Where the failing value sits: member names joined with ".", array positions as "[i]" ("items[2].name");
  // empty when the failure is about the whole document.
  std::string path_text() const;

 private:
  bool from_text_;
  std::string message_;
  json_detail::At at_ = json_detail::At::AfterValue;
  std::vector<json_detail::PathStep> reversed_path_;
};

// How a value of type T is read and written. Specialise it for types the list above does not cover:
//   static bool decode(const nlohmann::json& value, T& out, DecodeContext& cx);
//   static nlohmann::ordered_json encode(const T& value);
template <class T, class Enable = void>
struct JsonCodec {
  static_assert(!sizeof(T*),
                "no JSON form for this type: give it json_record() or json_enum(), or specialise JsonCodec");
};

namespace json_detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
inline constexpr bool kIsOptional = IsOptional<T>::value;

template <class T>
concept Integer = std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
                  !std::is_same_v<T, wchar_t> && !std::is_same_v<T, char8_t> &&
                  !std::is_same_v<T, char16_t> && !std::is_same_v<T, char32_t>;

template <class T>
concept HasRecord = requires {
  T::json_record();
};

template <class E>
concept HasEnum = std::is_enum_v<E> && requires(E e) {
  json_enum(e);
};

std::string struct_with_elements(std::string_view name, std::size_t count);

}  // namespace json_detail

// ---- records ----

template <class C, class M>
struct Field {
  using Member = M;
  std::string_view name;
  M C::*member;
  std::array<std::string_view, 3> aliases{};
  std::size_t alias_count = 0;
  bool defaulted = false;
  bool null_is_default = false;
  bool skip_none = false;
  bool skip_empty = false;
  bool never_written = false;
  bool (*skip_when)(const M&) = nullptr;

  // Absent: keep the value the struct's initialiser gives (instead of "missing field").
  Field or_default() const {
    Field f = *this;
    f.defaulted = true;
    return f;
  }
  // Absent or null: keep the initialiser's value.
  Field or_default_on_null() const {
    Field f = *this;
    f.defaulted = true;
    f.null_is_default = true;
    return f;
  }
  // Another key accepted for the field when reading (giving both is a duplicate field).
  Field alias(std::string_view other) const {
    Field f = *this;
    if (f.alias_count < f.aliases.size()) f.aliases[f.alias_count++] = other;
    return f;
  }
  // Not written when it holds no value.
  Field skip_if_none() const {
    static_assert(json_detail::kIsOptional<M>, "skip_if_none() is for std::optional fields");
    Field f = *this;
    f.skip_none = true;
    return f;
  }
  // Not written when empty (texts, lists, maps).
  Field skip_if_empty() const {
    Field f = *this;
    f.skip_empty = true;
    return f;
  }
  // Not written when `pred` holds.
  Field skip_if(bool (*pred)(const M&)) const {
    Field f = *this;
    f.skip_when = pred;
    return f;
  }
  // Read but never written.
  Field read_only() const {
    Field f = *this;
    f.never_written = true;
    return f;
  }

  bool matches(std::string_view key) const {
    if (key == name) return true;
    for (std::size_t i = 0; i < alias_count; ++i)
      if (key == aliases[i]) return true;
    return false;
  }
};

template <class C, class M>
Field<C, M> field(std::string_view name, M C::*member) {
  return Field<C, M>{name, member};
}

template <class... Fs>
struct RecordSpec {
  std::string_view name;
  std::tuple<Fs...> fields;
  bool array_form = false;
  bool deny_unknown = false;
  bool all_default = false;

  // Also read from an array holding the fields in declaration order.
  RecordSpec accept_array() const {
    RecordSpec r = *this;
    r.array_form = true;
    return r;
  }
  // Unknown keys fail ("unknown field `x`, expected one of ...") instead of being skipped.
  RecordSpec deny_unknown_fields() const {
    RecordSpec r = *this;
    r.deny_unknown = true;
    return r;
  }
  // Every absent field keeps the initialiser's value.
  RecordSpec all_fields_default() const {
    RecordSpec r = *this;
    r.all_default = true;
    return r;
  }
};

template <class... Fs>
RecordSpec<Fs...> record(std::string_view name, Fs... fields) {
  return RecordSpec<Fs...>{name, std::tuple<Fs...>(fields...)};
}

// ---- enums ----

template <class E>
struct EnumNames {
  std::vector<std::pair<E, std::string_view>> entries;
  std::vector<std::string_view> written;  // the first name of each value, in order: the "expected" list
};

template <class E>
EnumNames<E> enum_names(std::initializer_list<std::pair<E, std::string_view>> entries) {
  EnumNames<E> names;
  names.entries.assign(entries.begin(), entries.end());
  for (std::size_t i = 0; i < names.entries.size(); ++i) {
    bool seen = false;
    for (std::size_t k = 0; k < i; ++k) seen = seen || names.entries[k].first == names.entries[i].first;
    if (!seen) names.written.push_back(names.entries[i].second);
  }
  return names;
}

namespace json_detail {
template <class E>
const EnumNames<E>& enum_table() {
  static const EnumNames<E> table = json_enum(E{});
  return table;
}
}  // namespace json_detail

// The written name of an enum value ("" for a value the declaration does not list).
template <json_detail::HasEnum E>
std::string_view enum_name(E value) {
  for (const auto& [v, n] : json_detail::enum_table<E>().entries)
    if (v == value) return n;
  return {};
}

template <json_detail::HasEnum E>
std::optional<E> enum_from_name(std::string_view name) {
  for (const auto& [v, n] : json_detail::enum_table<E>().entries)
    if (n == name) return v;
  return std::nullopt;
}

// ---- codecs of the supported types ----

template <>
struct JsonCodec<bool> {
  static bool decode(const nlohmann::json& j, bool& out, DecodeContext& cx) {
    if (!j.is_boolean()) return cx.invalid_type(j, "a boolean");
    out = j.get<bool>();
    return true;
  }
  static nlohmann::ordered_json encode(bool v) { return v; }
};

template <>
struct JsonCodec<std::string> {
  static bool decode(const nlohmann::json& j, std::string& out, DecodeContext& cx) {
    if (!j.is_string()) return cx.invalid_type(j, "a string");
    out = j.get_ref<const std::string&>();
    return true;
  }
  static nlohmann::ordered_json encode(const std::string& v) { return v; }
};

template <json_detail::Integer T>
struct JsonCodec<T> {
  static constexpr std::string_view type_name() {
    constexpr bool s = std::is_signed_v<T>;
    switch (sizeof(T)) {
      case 1:
        return s ? "i8" : "u8";
      case 2:
        return s ? "i16" : "u16";
      case 4:
        return s ? "i32" : "u32";
      default:
        return s ? "i64" : "u64";
    }
  }
  static bool decode(const nlohmann::json& j, T& out, DecodeContext& cx) {
    if (j.is_number_unsigned()) {
      const auto v = j.get<std::uint64_t>();
      if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return cx.invalid_value(j, type_name());
      out = static_cast<T>(v);
      return true;
    }
    if (j.is_number_integer()) {
      const auto v = j.get<std::int64_t>();
      if constexpr (std::is_signed_v<T>) {
        if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
            v > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
          return cx.invalid_value(j, type_name());
      } else {
        if (v < 0 ||
            static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
          return cx.invalid_value(j, type_name());
      }
      out = static_cast<T>(v);
      return true;
    }
    return cx.invalid_type(j, type_name());
  }
  static nlohmann::ordered_json encode(T v) {
    if constexpr (std::is_signed_v<T>) {
      return static_cast<std::int64_t>(v);
    } else {
      return static_cast<std::uint64_t>(v);
    }
  }
};

template <>
struct JsonCodec<double> {
  static bool decode(const nlohmann::json& j, double& out, DecodeContext& cx) {
    if (!j.is_number()) return cx.invalid_type(j, "f64");
    out = j.get<double>();
    return true;
  }
  static nlohmann::ordered_json encode(double v) { return v; }
};

template <>
struct JsonCodec<float> {
  static bool decode(const nlohmann::json& j, float& out, DecodeContext& cx) {
    if (!j.is_number()) return cx.invalid_type(j, "f32");
    out = static_cast<float>(j.get<double>());
    return true;
  }
  static nlohmann::ordered_json encode(float v) { return f32_as_json_number(v); }
};

template <>
struct JsonCodec<nlohmann::json> {
  static bool decode(const nlohmann::json& j, nlohmann::json& out, DecodeContext&) {
    out = j;
    return true;
  }
  static nlohmann::ordered_json encode(const nlohmann::json& v) { return nlohmann::ordered_json(v); }
};

template <>
struct JsonCodec<nlohmann::ordered_json> {
  static bool decode(const nlohmann::json& j, nlohmann::ordered_json& out, DecodeContext&) {
    out = nlohmann::ordered_json(j);
    return true;
  }
  static nlohmann::ordered_json encode(const nlohmann::ordered_json& v) { return v; }
};

// RFC 3339 text: read with any offset, written in UTC with "+00:00".
template <>
struct JsonCodec<std::chrono::system_clock::time_point> {
  static bool decode(const nlohmann::json& j, std::chrono::system_clock::time_point& out, DecodeContext& cx);
  static nlohmann::ordered_json encode(const std::chrono::system_clock::time_point& v);
};

template <class X>
struct JsonCodec<std::optional<X>> {
  static bool decode(const nlohmann::json& j, std::optional<X>& out, DecodeContext& cx) {
    if (j.is_null()) {
      out.reset();
      return true;
    }
    X value{};
    if (!JsonCodec<X>::decode(j, value, cx)) return false;
    out = std::move(value);
    return true;
  }
  static nlohmann::ordered_json encode(const std::optional<X>& v) {
    if (!v) return nullptr;
    return JsonCodec<X>::encode(*v);
  }
};

template <class X, class A>
struct JsonCodec<std::vector<X, A>> {
  static bool decode(const nlohmann::json& j, std::vector<X, A>& out, DecodeContext& cx) {
    if (!j.is_array()) return cx.invalid_type(j, "a sequence");
    out.clear();
    out.reserve(j.size());
    for (std::size_t i = 0; i < j.size(); ++i) {
      X value{};
      if (!JsonCodec<X>::decode(j[i], value, cx)) {
        cx.in_index(i);
        return false;
      }
      out.push_back(std::move(value));
    }
    return true;
  }
  static nlohmann::ordered_json encode(const std::vector<X, A>& v) {
    nlohmann::ordered_json a = nlohmann::ordered_json::array();
    for (const auto& x : v) a.push_back(JsonCodec<X>::encode(x));
    return a;
  }
};

namespace json_detail {
template <class Map>
bool decode_map(const nlohmann::json& j, Map& out, DecodeContext& cx) {
  using X = typename Map::mapped_type;
  if (!j.is_object()) return cx.invalid_type(j, "a map");
  out.clear();
  for (auto it = j.begin(); it != j.end(); ++it) {
    X value{};
    if (!JsonCodec<X>::decode(it.value(), value, cx)) {
      cx.in_key(it.key());
      return false;
    }
    out.emplace(it.key(), std::move(value));
  }
  return true;
}
}  // namespace json_detail

template <class X, class C, class A>
struct JsonCodec<std::map<std::string, X, C, A>> {
  static bool decode(const nlohmann::json& j, std::map<std::string, X, C, A>& out, DecodeContext& cx) {
    return json_detail::decode_map(j, out, cx);
  }
  static nlohmann::ordered_json encode(const std::map<std::string, X, C, A>& v) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    for (const auto& [k, x] : v) o.emplace(k, JsonCodec<X>::encode(x));
    return o;
  }
};

template <class X, class H, class E, class A>
struct JsonCodec<std::unordered_map<std::string, X, H, E, A>> {
  static bool decode(const nlohmann::json& j, std::unordered_map<std::string, X, H, E, A>& out,
                     DecodeContext& cx) {
    return json_detail::decode_map(j, out, cx);
  }
  static nlohmann::ordered_json encode(const std::unordered_map<std::string, X, H, E, A>& v) {
    std::vector<const std::string*> keys;
    keys.reserve(v.size());
    for (const auto& entry : v) keys.push_back(&entry.first);
    std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    for (const auto* k : keys) o.emplace(*k, JsonCodec<X>::encode(v.at(*k)));
    return o;
  }
};

template <json_detail::HasEnum E>
struct JsonCodec<E> {
  static bool decode(const nlohmann::json& j, E& out, DecodeContext& cx) {
    const auto& table = json_detail::enum_table<E>();
    const std::string* name = nullptr;
    if (j.is_string()) {
      name = &j.get_ref<const std::string&>();
    } else if (j.is_object() && j.size() == 1 && j.begin().value().is_null()) {
      name = &j.begin().key();
    } else {
      return cx.invalid_type(j, "string or map");
    }
    for (const auto& [v, n] : table.entries) {
      if (n == *name) {
        out = v;
        return true;
      }
    }
    return cx.unknown_variant(*name, table.written);
  }
  static nlohmann::ordered_json encode(E v) { return std::string(enum_name(v)); }
};

namespace json_detail {

template <class Tuple, class F>
void for_each_field(const Tuple& fields, F&& f) {
  std::apply(
      [&](const auto&... each) {
        std::size_t i = 0;
        (f(i++, each), ...);
      },
      fields);
}

template <class Spec>
std::vector<std::string_view> field_names(const Spec& spec) {
  std::vector<std::string_view> names;
  for_each_field(spec.fields, [&](std::size_t, const auto& f) { names.push_back(f.name); });
  return names;
}

template <class T, class F>
bool decode_field_value(const F& f, const nlohmann::json& v, T& out, DecodeContext& cx) {
  using M = typename F::Member;
  if (f.null_is_default && v.is_null()) return true;
  return JsonCodec<M>::decode(v, out.*(f.member), cx);
}

template <class T, class... Fs>
bool decode_record(const RecordSpec<Fs...>& spec, const nlohmann::json& j, T& out, DecodeContext& cx) {
  constexpr std::size_t kCount = sizeof...(Fs);
  if (j.is_object()) {
    std::array<bool, kCount> seen{};
    for (auto it = j.begin(); it != j.end(); ++it) {
      const std::string& key = it.key();
      int outcome = 0;  // 0: not a field, 1: read, -1: failed
      for_each_field(spec.fields, [&](std::size_t i, const auto& f) {
        if (outcome != 0 || !f.matches(key)) return;
        if (seen[i]) {
          outcome = cx.duplicate_field(f.name) ? 1 : -1;
          return;
        }
        seen[i] = true;
        outcome = decode_field_value(f, it.value(), out, cx) ? 1 : -1;
      });
      if (outcome == 0 && spec.deny_unknown) {
        cx.unknown_field(key, field_names(spec));
        outcome = -1;
      }
      if (outcome < 0) {
        cx.in_key(key);
        return false;
      }
    }
    bool ok = true;
    for_each_field(spec.fields, [&](std::size_t i, const auto& f) {
      using M = typename std::decay_t<decltype(f)>::Member;
      if (!ok || seen[i] || f.defaulted || spec.all_default) return;
      if constexpr (kIsOptional<M>) {
        (out.*(f.member)).reset();
      } else {
        ok = cx.missing_field(f.name);
      }
    });
    return ok;
  }
  if (j.is_array() && spec.array_form) {
    const std::size_t n = j.size();
    bool ok = true;
    for_each_field(spec.fields, [&](std::size_t i, const auto& f) {
      if (!ok) return;
      if (i < n) {
        if (!decode_field_value(f, j[i], out, cx)) {
          cx.in_index(i);
          ok = false;
        }
      } else if (!f.defaulted && !spec.all_default) {
        ok = cx.invalid_length(i, struct_with_elements(spec.name, kCount));
      }
    });
    if (!ok) return false;
    if (n > kCount) {
      if (cx.from_text()) {
        cx.fail("trailing characters", At::OnValue);
        cx.in_index(kCount);
        return false;
      }
      return cx.invalid_length(n, "fewer elements in array");
    }
    return true;
  }
  return cx.invalid_type(j, "struct " + std::string(spec.name));
}

template <class T, class... Fs>
nlohmann::ordered_json encode_record(const RecordSpec<Fs...>& spec, const T& value) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  for_each_field(spec.fields, [&](std::size_t, const auto& f) {
    using M = typename std::decay_t<decltype(f)>::Member;
    const M& m = value.*(f.member);
    if (f.never_written) return;
    if constexpr (kIsOptional<M>) {
      if (f.skip_none && !m.has_value()) return;
    }
    if constexpr (requires { m.empty(); }) {
      if (f.skip_empty && m.empty()) return;
    }
    if (f.skip_when != nullptr && f.skip_when(m)) return;
    o.emplace(std::string(f.name), JsonCodec<M>::encode(m));
  });
  return o;
}

}  // namespace json_detail

template <json_detail::HasRecord T>
struct JsonCodec<T> {
  static const auto& spec() {
    static const auto s = T::json_record();
    return s;
  }
  static bool decode(const nlohmann::json& j, T& out, DecodeContext& cx) {
    return json_detail::decode_record(spec(), j, out, cx);
  }
  static nlohmann::ordered_json encode(const T& v) { return json_detail::encode_record(spec(), v); }
};

// ---- tagged unions ----

// A std::variant of records written as one object whose member `tag_key` names the alternative
// ({"type":"text","text":"hi"}). Declared next to the alternatives, with one tag per alternative in order:
//
//   using Part = std::variant<TextPart, ImagePart>;
//   inline auto json_union(Part*) { return tarvo::internally_tagged<Part>("Part", "type", {"text", "image"});
//   }
//
// Reading: a missing tag is "missing field `type`", an unknown one "unknown variant `x`, expected ...", a
// value that is not an object "invalid type: ..., expected internally tagged enum Part"; the alternative is
// read from the same object (the tag is skipped like any unknown key). Writing: the tag first, then the
// alternative's fields.
template <class V>
struct TaggedUnion {
  std::string_view name;
  std::string_view tag_key;
  std::array<std::string_view, std::variant_size_v<V>> tags;
};

template <class V>
TaggedUnion<V> internally_tagged(std::string_view name, std::string_view tag_key,
                                 std::array<std::string_view, std::variant_size_v<V>> tags) {
  return TaggedUnion<V>{name, tag_key, tags};
}

namespace json_detail {

template <class V>
concept HasUnion = requires(V* v) {
  json_union(v);
};

template <class V, std::size_t I>
bool decode_alternative(const nlohmann::json& j, V& out, DecodeContext& cx) {
  using A = std::variant_alternative_t<I, V>;
  A value{};
  if (!JsonCodec<A>::decode(j, value, cx)) return false;
  out.template emplace<I>(std::move(value));
  return true;
}

template <class V, std::size_t... I>
bool decode_alternative_at(std::size_t index, const nlohmann::json& j, V& out, DecodeContext& cx,
                           std::index_sequence<I...>) {
  bool ok = false;
  (void)((index == I ? (ok = decode_alternative<V, I>(j, out, cx), true) : false) || ...);
  return ok;
}

}  // namespace json_detail

template <json_detail::HasUnion V>
struct JsonCodec<V> {
  static const TaggedUnion<V>& spec() {
    static const TaggedUnion<V> s = json_union(static_cast<V*>(nullptr));
    return s;
  }
  static bool decode(const nlohmann::json& j, V& out, DecodeContext& cx) {
    const auto& u = spec();
    if (!j.is_object()) return cx.invalid_type(j, "internally tagged enum " + std::string(u.name));
    auto it = j.find(u.tag_key);
    if (it == j.end()) return cx.missing_field(u.tag_key);
    const std::string key(u.tag_key);
    if (!it->is_string()) {
      cx.invalid_type(*it, "variant identifier");
      cx.in_key(key);
      return false;
    }
    const auto& tag = it->template get_ref<const std::string&>();
    for (std::size_t i = 0; i < u.tags.size(); ++i) {
      if (u.tags[i] == tag)
        return json_detail::decode_alternative_at(i, j, out, cx,
                                                  std::make_index_sequence<std::variant_size_v<V>>{});
    }
    cx.unknown_variant(tag, std::vector<std::string_view>(u.tags.begin(), u.tags.end()));
    cx.in_key(key);
    return false;
  }
  static nlohmann::ordered_json encode(const V& v) {
    const auto& u = spec();
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o.emplace(std::string(u.tag_key), std::string(u.tags[v.index()]));
    std::visit(
        [&](const auto& alternative) {
          using A = std::decay_t<decltype(alternative)>;
          nlohmann::ordered_json fields = JsonCodec<A>::encode(alternative);
          for (auto it = fields.begin(); it != fields.end(); ++it)
            if (it.key() != u.tag_key) o.emplace(it.key(), std::move(it.value()));
        },
        v);
    return o;
  }
};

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
