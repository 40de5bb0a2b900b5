#pragma once
// Strict JSON reading and the project's JSON writers.
//
// The reader accepts exactly one RFC 8259 value surrounded by optional white space and refuses what a lenient
// parser would let through: a byte-order mark, a key given twice in one object, arrays and objects nested 128
// levels deep or more, anything but white space after the value, invalid UTF-8. Non-negative integers up to
// 18446744073709551615 become unsigned numbers, negative ones down to -9223372036854775808 signed numbers;
// anything with a fraction or an exponent (also 2.0) and integers beyond those ranges become floating point,
// so integer fields can refuse them. Error texts follow the usual wording of JSON readers in this system
// ("EOF while parsing a value at line 1 column 0", "trailing characters at line 1 column 5",
// "duplicate field `a` at line 1 column 12", "recursion limit exceeded at line 1 column 128").
//
// The writers escape only the quotation mark, the backslash and control characters (non-ASCII text and "/"
// are written as they are), write objects in the container's order (plain `nlohmann::json` keeps keys in
// ascending byte order, `nlohmann::ordered_json` in insertion order) and write floating point numbers in
// their shortest round-trip form with a ".0" on whole numbers (612.0, 0.1, 1e20, 1.5e-7).
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace tarvo {

// Parses `text` strictly; object keys end up in ascending byte order.
Result<nlohmann::json> parse_json(std::string_view text);
// The same, keeping object members in the order of the text.
Result<nlohmann::ordered_json> parse_json_ordered(std::string_view text);

// Compact writer: no white space at all.
std::string to_json_text(const nlohmann::json& value);
std::string to_json_text(const nlohmann::ordered_json& value);
// Pretty writer: two-space indentation, "key": value, empty arrays and objects as [] and {}.
std::string to_json_pretty(const nlohmann::json& value);
std::string to_json_pretty(const nlohmann::ordered_json& value);

// Shortest round-trip texts of floating point numbers as the writers print them ("612.0", "1e20", "0.001",
// "-0.0"); non-finite values have no JSON form and print as "null".
std::string format_f64(double value);
std::string format_f32(float value);
// The double whose shortest text equals the float's shortest text (0.1f -> 0.1), so that a single-precision
// value stored in a JSON tree is written the way it reads ("0.1", not "0.10000000149011612").
double f32_as_json_number(float value);

// JSON string literal of `text` (with the quotes), escaped as the writers escape it.
std::string json_quote(std::string_view text);
// The same literal appended to `out`: for answers written as text rather than built as a tree.
void append_json_quoted(std::string_view text, std::string& out);

namespace json_detail {

// One step from a value to one of its members or elements.
struct PathStep {
  std::string key;
  std::size_t index = 0;
  bool is_key = false;
};

// Where an error about a value is reported: after its last character, just before its first one, or on its
// first character.
enum class At { AfterValue, BeforeValue, OnValue };

// " at line L column C" for the value at `path` (outermost step first) in `text`, which must be a document
// parse_json accepted.
std::string position_suffix(std::string_view text, const std::vector<PathStep>& path, At at);

}  // namespace json_detail

}  // namespace tarvo
