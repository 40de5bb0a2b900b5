/*
 * Builds the codecs of compound types from those of their element types. Decoding passes each
 * element or member to the inner codec and, when that fails, adds the index or key to the
 * DecodeContext, one path step per level. Both kinds of map share decode_map and write their
 * entries in a defined order. A tagged variant reads its tag first, then hands the same object to
 * the codec of the chosen alternative; encoding puts the tag in front of the alternative's fields.
 */
#pragma once
// The codecs of the containers (std::optional, std::vector, std::map and std::unordered_map with string
// keys) and of the tagged variants declared with internally_tagged().
#include <algorithm>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "common/json.h"
#include "common/json_codec.h"
#include "common/json_decode_context.h"
#include "common/json_record_decl.h"

namespace tarvo {

// X is decoded into a temporary, so a failure leaves out as it was. Null never reaches X's codec:
// an optional JSON tree given null becomes empty rather than holding null.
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
    // Cleared before any element is read, so after a failure out holds the elements before the
    // failing one: [1, "x"] read as integers leaves one element and the path [1].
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
// The object's own emplace looks every earlier key up before it appends, which made encoding a map of n
// entries quadratic. The keys handed here are distinct and already in order, so they are appended straight
// onto the object's entry list: same entries, same order, linear time.
inline nlohmann::ordered_json::object_t::Container& object_entries(nlohmann::ordered_json& o) {
  // get_ref throws unless o already holds an object, so callers start from object().
  return o.get_ref<nlohmann::ordered_json::object_t&>();
}
}  // namespace json_detail

template <class X, class C, class A>
struct JsonCodec<std::map<std::string, X, C, A>> {
  static bool decode(const nlohmann::json& j, std::map<std::string, X, C, A>& out, DecodeContext& cx) {
    return json_detail::decode_map(j, out, cx);
  }
  static nlohmann::ordered_json encode(const std::map<std::string, X, C, A>& v) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    auto& entries = json_detail::object_entries(o);
    entries.reserve(v.size());
    for (const auto& [k, x] : v) entries.emplace_back(k, JsonCodec<X>::encode(x));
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
    using Entry = typename std::unordered_map<std::string, X, H, E, A>::value_type;
    // Sorting pointers avoids copying the entries and makes the output independent of hash order;
    // they stay valid because v is not changed meanwhile.
    std::vector<const Entry*> sorted;
    sorted.reserve(v.size());
    for (const auto& entry : v) sorted.push_back(&entry);
    std::sort(sorted.begin(), sorted.end(), [](const Entry* a, const Entry* b) { return a->first < b->first; });
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    auto& entries = json_detail::object_entries(o);
    entries.reserve(sorted.size());
    for (const auto* e : sorted) entries.emplace_back(e->first, JsonCodec<X>::encode(e->second));
    return o;
  }
};

// ---- tagged unions ----

namespace json_detail {

// The alternative's codec sees the whole object with the tag still in it, so a record that denies
// unknown keys needs a field matching the tag. out changes only on success.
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
    // An absent tag gets no path step, as there is no member to point at; a tag of the wrong kind
    // is placed at the tag itself.
    if (it == j.end()) return cx.missing_field(u.tag_key);
    const std::string key(u.tag_key);
    if (!it->is_string()) {
      cx.invalid_type(*it, "variant identifier");
      cx.in_key(key);
      return false;
    }
    const auto& tag = it->template get_ref<const std::string&>();
    // The position of a tag is the index of its alternative, so tags must be listed in the order
    // of V's alternatives.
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
          // The alternative must encode to an object, as its keys are read here. A field named
          // like the tag is left out, so the tag written first stands; an alternative without
          // fields yields just the tag.
          nlohmann::ordered_json fields = JsonCodec<A>::encode(alternative);
          for (auto it = fields.begin(); it != fields.end(); ++it)
            if (it.key() != u.tag_key) o.emplace(it.key(), std::move(it.value()));
        },
        v);
    return o;
  }
};

}  // namespace tarvo
