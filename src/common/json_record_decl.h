#pragma once
// How a type declares its JSON form: the record's fields (field(), record()), an enum's names
// (enum_names()) and a variant's tags (internally_tagged()), or a JsonCodec of its own declared here and
// defined in a .cpp. This is all a header that declares records needs; reading and writing them is
// common/json_record.h, whose comment gives the rules.
//
//   struct Attachment {
//     std::string id;
//     std::optional<std::string> mime_type;
//     static auto json_record() {
//       using tarvo::field;
//       return tarvo::record("Attachment", field("id", &Attachment::id),
//                            field("mimeType", &Attachment::mime_type).skip_if_none());
//     }
//   };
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
#include <array>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace tarvo {

namespace json_detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
inline constexpr bool kIsOptional = IsOptional<T>::value;

template <class T>
concept HasRecord = requires {
  T::json_record();
};

template <class E>
concept HasEnum = std::is_enum_v<E> && requires(E e) {
  json_enum(e);
};

template <class V>
concept HasUnion = requires(V* v) {
  json_union(v);
};

}  // namespace json_detail

class DecodeContext;  // common/json_decode_context.h

// How a value of type T is read and written. Specialise it for a type that common/json_record.h does not
// list (the specialisation declared with the type, its functions defined in a .cpp):
//   static bool decode(const nlohmann::json& value, T& out, DecodeContext& cx);
//   static nlohmann::ordered_json encode(const T& value);
template <class T, class Enable = void>
struct JsonCodec {
  static_assert(!sizeof(T*),
                "no JSON form for this type: give it json_record() or json_enum(), or specialise JsonCodec");
};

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

}  // namespace tarvo
