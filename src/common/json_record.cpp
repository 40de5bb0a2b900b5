/*
 * Words and stores the failures that codecs report and turns them into errors. The reporting
 * methods all end in fail(); the enclosing codecs then add steps with in_key and in_index,
 * innermost first. error_in and path_text walk those steps backwards to name the value from the
 * root. The codec of time points is defined here too, on top of the RFC 3339 text functions.
 */
#include "common/json_record.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/path_text.h"
#include "common/time_text.h"

namespace tarvo {
namespace {

// What a value is, in the words of the error texts: null, boolean `true`, integer `5`, floating point `2.0`,
// string "x", sequence, map.
std::string unexpected(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      return "null";
    case nlohmann::json::value_t::boolean:
      return fmt::format("boolean `{}`", j.get<bool>());
    case nlohmann::json::value_t::number_unsigned:
      return fmt::format("integer `{}`", j.get<std::uint64_t>());
    case nlohmann::json::value_t::number_integer:
      return fmt::format("integer `{}`", j.get<std::int64_t>());
    case nlohmann::json::value_t::number_float:
      // format_f64 keeps the ".0" of whole numbers, so 2.0 is not reported as if it were the
      // integer 2.
      return fmt::format("floating point `{}`", format_f64(j.get<double>()));
    case nlohmann::json::value_t::string:
      return "string " + debug_quoted(j.get_ref<const std::string&>());
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::binary:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
  }
  return "null";
}

// `a`; `a` or `b`; one of `a`, `b`, `c`.
std::string one_of(const std::vector<std::string_view>& names) {
  // Callers deal with an empty list first, as it would give a bare "one of ".
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

}  // namespace

// Each call replaces the previous message and clears the path, so steps may be added only after
// it. The first failure survives because codecs return as soon as they get false.
bool DecodeContext::fail(std::string message, json_detail::At at) {
  message_ = std::move(message);
  at_ = at;
  reversed_path_.clear();
  return false;
}

bool DecodeContext::invalid_type(const nlohmann::json& value, std::string_view expected) {
  // A container's type is known from its first character, scalars only once read.
  auto at = value.is_structured() ? json_detail::At::BeforeValue : json_detail::At::AfterValue;
  return fail(fmt::format("invalid type: {}, expected {}", unexpected(value), expected), at);
}

bool DecodeContext::invalid_value(const nlohmann::json& value, std::string_view expected) {
  return fail(fmt::format("invalid value: {}, expected {}", unexpected(value), expected));
}

bool DecodeContext::invalid_length(std::size_t length, std::string_view expected) {
  return fail(fmt::format("invalid length {}, expected {}", length, expected));
}

bool DecodeContext::missing_field(std::string_view name) {
  return fail(fmt::format("missing field `{}`", name));
}

bool DecodeContext::duplicate_field(std::string_view name) {
  return fail(fmt::format("duplicate field `{}`", name));
}

bool DecodeContext::unknown_field(std::string_view name, const std::vector<std::string_view>& expected) {
  if (expected.empty()) return fail(fmt::format("unknown field `{}`, there are no fields", name));
  // The key itself is refused, so the place is just before its value; decode_record adds that key
  // to the path afterwards.
  return fail(fmt::format("unknown field `{}`, expected {}", name, one_of(expected)),
              json_detail::At::BeforeValue);
}

bool DecodeContext::unknown_variant(std::string_view name, const std::vector<std::string_view>& expected) {
  if (expected.empty()) return fail(fmt::format("unknown variant `{}`, there are no variants", name));
  return fail(fmt::format("unknown variant `{}`, expected {}", name, one_of(expected)));
}

// Called while the failure travels outwards: for items[2].name the steps arrive as name, 2, items.
void DecodeContext::in_key(const std::string& key) {
  json_detail::PathStep step;
  step.key = key;
  step.is_key = true;
  reversed_path_.push_back(std::move(step));
}

void DecodeContext::in_index(std::size_t index) {
  json_detail::PathStep step;
  // is_key stays false, which tells an index of 0 from a key.
  step.index = index;
  reversed_path_.push_back(std::move(step));
}

Error DecodeContext::error_in(std::string_view text) const {
  // position_suffix wants the outermost step first, and text must be the document that was
  // decoded.
  std::vector<json_detail::PathStep> path(reversed_path_.rbegin(), reversed_path_.rend());
  return Error(message_ + json_detail::position_suffix(text, path, at_));
}

std::string DecodeContext::path_text() const {
  std::string out;
  // With name, 2, items stored, out grows from items to items[2] to items[2].name. Keys are not
  // escaped, so a dot inside a key looks like a separator.
  for (auto it = reversed_path_.rbegin(); it != reversed_path_.rend(); ++it) {
    if (it->is_key) {
      if (!out.empty()) out += '.';
      out += it->key;
    } else {
      out += '[' + std::to_string(it->index) + ']';
    }
  }
  return out;
}

namespace json_detail {
std::string struct_with_elements(std::string_view name, std::size_t count) {
  // A count of 1 gives "struct P with 1 element"; other counts, 0 included, take the plural.
  return fmt::format("struct {} with {} element{}", name, count, count == 1 ? "" : "s");
}
}  // namespace json_detail

bool JsonCodec<std::chrono::system_clock::time_point>::decode(const nlohmann::json& j,
                                                              std::chrono::system_clock::time_point& out,
                                                              DecodeContext& cx) {
  if (!j.is_string()) return cx.invalid_type(j, "a formatted date and time string or a unix timestamp");
  auto parsed = parse_rfc3339(j.get_ref<const std::string&>());
  // The parser's own message is passed on, and out is left unchanged.
  if (!parsed) return cx.fail(parsed.error().message());
  out = *parsed;
  return true;
}

nlohmann::ordered_json JsonCodec<std::chrono::system_clock::time_point>::encode(
    const std::chrono::system_clock::time_point& v) {
  return format_rfc3339(v);
}

}  // namespace tarvo
