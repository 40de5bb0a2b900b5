#pragma once
// SharedJson: an immutable JSON value shared by every copy. A tool's input schema can be large (a server may
// list hundreds of tools with tens of kilobytes of schema each); the connection's tool list, the registry's
// entries and every model request of every turn hold the one tree instead of a copy each.
//
//   SharedJson schema = nlohmann::json{{"type", "object"}};  // from a value
//   SharedJson same = schema;                                 // the same tree, no copy
//   if (schema->is_object()) ...                              // read through -> or get()
#include <memory>
#include <ostream>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/json_record_decl.h"

namespace tarvo {

class SharedJson {
 public:
  // An empty object, like a default nlohmann::json schema.
  SharedJson() : value_(empty_object()) {}
  SharedJson(nlohmann::json value)  // NOLINT(google-explicit-constructor): a schema is a JSON value
      : value_(std::make_shared<const nlohmann::json>(std::move(value))) {}

  // A new tree (braces included: `schema = {{"type", "object"}}`); other copies keep the old one.
  SharedJson& operator=(nlohmann::json value) {
    value_ = std::make_shared<const nlohmann::json>(std::move(value));
    return *this;
  }
  // Copies only, no moves: a moved-from schema would hold no tree, and a copy costs one count.
  SharedJson(const SharedJson&) = default;
  SharedJson& operator=(const SharedJson&) = default;

  const nlohmann::json& get() const { return *value_; }
  const nlohmann::json& operator*() const { return *value_; }
  const nlohmann::json* operator->() const { return value_.get(); }
  operator const nlohmann::json&() const { return *value_; }  // NOLINT(google-explicit-constructor)
  // Whether two copies hold the very same tree (not merely equal ones).
  bool shares(const SharedJson& other) const { return value_ == other.value_; }

  bool operator==(const SharedJson& other) const {
    return value_ == other.value_ || *value_ == *other.value_;
  }
  friend bool operator==(const SharedJson& a, const nlohmann::json& b) { return *a.value_ == b; }
  friend std::ostream& operator<<(std::ostream& out, const SharedJson& v) { return out << *v.value_; }

 private:
  static const std::shared_ptr<const nlohmann::json>& empty_object() {
    static const auto empty = std::make_shared<const nlohmann::json>(nlohmann::json::object());
    return empty;
  }
  std::shared_ptr<const nlohmann::json> value_;
};

template <>
struct JsonCodec<SharedJson> {
  static bool decode(const nlohmann::json& j, SharedJson& out, DecodeContext&) {
    out = SharedJson(j);
    return true;
  }
  static nlohmann::ordered_json encode(const SharedJson& v) { return nlohmann::ordered_json(v.get()); }
};

}  // namespace tarvo
