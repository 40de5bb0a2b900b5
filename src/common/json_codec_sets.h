#pragma once
// The codecs of std::deque and of std::unordered_set of strings, for records that keep a queue or a set.
#include <algorithm>
#include <deque>
#include <iterator>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/json_codec_containers.h"

namespace tarvo {

template <class X, class A>
struct JsonCodec<std::deque<X, A>> {
  static bool decode(const nlohmann::json& j, std::deque<X, A>& out, DecodeContext& cx) {
    std::vector<X> values;
    if (!JsonCodec<std::vector<X>>::decode(j, values, cx)) return false;
    out.assign(std::make_move_iterator(values.begin()), std::make_move_iterator(values.end()));
    return true;
  }
  static nlohmann::ordered_json encode(const std::deque<X, A>& v) {
    nlohmann::ordered_json a = nlohmann::ordered_json::array();
    for (const auto& x : v) a.push_back(JsonCodec<X>::encode(x));
    return a;
  }
};

// Read from an array (a repeated string counts once); written in ascending byte order.
template <class H, class E, class A>
struct JsonCodec<std::unordered_set<std::string, H, E, A>> {
  static bool decode(const nlohmann::json& j, std::unordered_set<std::string, H, E, A>& out,
                     DecodeContext& cx) {
    std::vector<std::string> values;
    if (!JsonCodec<std::vector<std::string>>::decode(j, values, cx)) return false;
    out.clear();
    for (auto& value : values) out.insert(std::move(value));
    return true;
  }
  static nlohmann::ordered_json encode(const std::unordered_set<std::string, H, E, A>& v) {
    std::vector<std::string> sorted(v.begin(), v.end());
    std::sort(sorted.begin(), sorted.end());
    return JsonCodec<std::vector<std::string>>::encode(sorted);
  }
};

}  // namespace tarvo
