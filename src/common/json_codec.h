/*
 * Turns JSON trees into C++ values and back, with the JsonCodec specialization picked by the
 * static type. A decode that fails records the reason in the shared DecodeContext and returns
 * false; the enclosing record then adds its key or index, so the path grows from the inside
 * outwards. Records and enums follow tables declared by their types: decode_record matches members
 * against the field list and calls the member codecs, and encode_record walks the same list. A
 * failed decode can leave a record partly filled, so the result counts only on true.
 */
#pragma once
// JsonCodec: how a value is read and written, for the scalar types, declared records and enums. The
// containers (optional, vector, maps) and tagged variants are in common/json_codec_containers.h; the
// entry points in common/json_record.h.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "common/json.h"
#include "common/json_decode_context.h"
#include "common/json_record_decl.h"

namespace tarvo {

namespace json_detail {

// Leaves out bool and the character types, while signed char and unsigned char (int8_t and
// uint8_t) pass and are read as numbers.
template <class T>
concept Integer = std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
                  !std::is_same_v<T, wchar_t> && !std::is_same_v<T, char8_t> &&
                  !std::is_same_v<T, char16_t> && !std::is_same_v<T, char32_t>;

std::string struct_with_elements(std::string_view name, std::size_t count);

}  // namespace json_detail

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
    // Tested first because is_number_integer() is also true for unsigned numbers: read as int64_t,
    // 18446744073709551615 would turn into -1.
    if (j.is_number_unsigned()) {
      const auto v = j.get<std::uint64_t>();
      // The comparison is made in 64 bits, before narrowing: for u8 the limit is 255, so 256 is
      // refused as an invalid value instead of becoming 0.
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
        // The sign is tested before the cast, since -1 as uint64_t is 18446744073709551615 and
        // would pass for a u64.
        if (v < 0 ||
            static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
          return cx.invalid_value(j, type_name());
      }
      out = static_cast<T>(v);
      return true;
    }
    // Floating point numbers end here too, so 2.0 is a type error for an integer field although
    // its value is whole.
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

namespace json_detail {
// The name a variant is written as: a string, or a map whose one key has no value; none for anything else.
inline const std::string* variant_name(const nlohmann::json& j) {
  if (j.is_string()) return &j.get_ref<const std::string&>();
  // The size test comes before begin() is read, so an empty object gives nullptr. The pointer
  // returned refers into j and lasts no longer than j does.
  if (j.is_object() && j.size() == 1 && j.begin().value().is_null()) return &j.begin().key();
  return nullptr;
}
}  // namespace json_detail

template <json_detail::HasEnum E>
struct JsonCodec<E> {
  static bool decode(const nlohmann::json& j, E& out, DecodeContext& cx) {
    const auto& table = json_detail::enum_table<E>();
    const std::string* name = json_detail::variant_name(j);
    if (!name) return cx.invalid_type(j, "string or map");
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

// The comma fold calls f from left to right, so i is the field's position in the declaration. It
// cannot stop early; callers keep a flag and return at once when it is set.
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
  // The member keeps what out held before the call, and the key still counts as present.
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
        // An object in the tree holds each key once, so this is reached when two different keys
        // match one field. duplicate_field returns false, which makes the outcome -1.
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
        // Added after the failure was recorded, because fail() clears the path. The key is the one
        // in the document, which may differ from f.name, so that its position can be found in the
        // text.
        cx.in_key(key);
        return false;
      }
    }
    bool ok = true;
    // Second pass, for fields no key matched; it reports the first missing one in declaration
    // order. An absent optional is emptied even if out held a value, while a defaulted field keeps
    // what out held.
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
        // The length reported is the position of the first field with neither an element nor a
        // default: three plain fields given [1] fail at i = 1 with "invalid length 1". Optional
        // fields are not exempt here, unlike in the object form.
        ok = cx.invalid_length(i, struct_with_elements(spec.name, kCount));
      }
    });
    if (!ok) return false;
    if (n > kCount) {
      // kCount is the index of the first surplus element, where a document read from text is
      // reported. A tree gives its actual length instead: [1,2,3] for two fields yields "invalid
      // length 3".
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
    // A skipped field leaves no key at all, whereas an empty optional without skip_none is written
    // as null.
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
  // Built on the first call and shared by later ones; initialization of a local static is
  // thread-safe.
  static const auto& spec() {
    static const auto s = T::json_record();
    return s;
  }
  static bool decode(const nlohmann::json& j, T& out, DecodeContext& cx) {
    return json_detail::decode_record(spec(), j, out, cx);
  }
  static nlohmann::ordered_json encode(const T& v) { return json_detail::encode_record(spec(), v); }
};

}  // namespace tarvo
