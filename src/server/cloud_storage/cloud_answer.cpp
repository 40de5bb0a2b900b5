/*
 * Tests parsed JSON answers against the shape a step expects and words the error when they do not
 * fit. The checks return success or an error built by unreadable_answer_of, which joins the step,
 * the complaint and a shortened copy of the answer. They keep no state and change nothing in the
 * value. The element checks pass over a member that is absent or not an array, so check_answer has
 * to come first where that member is required.
 */
#include "server/cloud_storage/cloud_answer.h"

#include <nlohmann/json.hpp>

#include "common/unicode.h"

namespace tarvo::server::cloud_storage {

using nlohmann::json;

namespace {

constexpr std::size_t kAnswerExcerptScalars = 160;

// Repairs the UTF-8 first, so that the cut by scalars never splits a character. The cut is noticed
// by comparing byte sizes: 200 ASCII letters give 160 of them plus the ellipsis, 161 characters in
// all.
std::string answer_text_excerpt(std::string_view text) {
  std::string clean = unicode::to_valid_utf8_lossy(text);
  // Line breaks and other controls of a page would only stretch the detail.
  for (char& c : clean)
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  std::string out = unicode::first_scalars(clean, kAnswerExcerptScalars);
  if (out.size() < clean.size()) out += "…";
  return out;
}

const char* answer_type_name(AnswerType type) {
  switch (type) {
    case AnswerType::object:
      return "an object";
    case AnswerType::array:
      return "an array";
    case AnswerType::text:
      return "a string";
    case AnswerType::boolean:
      return "a boolean";
    case AnswerType::number:
      return "a number";
    case AnswerType::unsigned_number:
      return "a non-negative integer";
    case AnswerType::text_or_null:
      return "a string or null";
  }
  // Reached only by a value outside the enumerators; with no default label, a compiler can warn
  // when a new one is not handled.
  return "a value";
}

}  // namespace

std::string describe_unreadable_body(std::string_view body, std::string_view content_type) {
  std::string out = "the answer is not JSON (";
  if (!content_type.empty()) out += answer_text_excerpt(content_type) + ", ";
  // The size is that of the raw body, before repair and cut. An empty body without a content type
  // gives "the answer is not JSON (0 bytes): ".
  out += std::to_string(body.size()) + " bytes): " + answer_text_excerpt(body);
  return out;
}

std::string answer_excerpt(const json& value) {
  // Dumps on one line. The replace handler matters: the default one throws on invalid UTF-8 inside
  // a string, which would turn the error report into an exception.
  return answer_text_excerpt(value.dump(-1, ' ', false, json::error_handler_t::replace));
}

CloudError unreadable_answer_of(std::string_view step, std::string_view what, const json& value) {
  return CloudError::unreadable_answer("answer of " + std::string(step) + ": " + std::string(what) + ": " +
                                       answer_excerpt(value));
}

bool has_answer_type(const json& value, AnswerType type) {
  switch (type) {
    case AnswerType::object:
      return value.is_object();
    case AnswerType::array:
      return value.is_array();
    case AnswerType::text:
      return value.is_string();
    case AnswerType::boolean:
      return value.is_boolean();
    case AnswerType::number:
      return value.is_number();
    case AnswerType::unsigned_number:
      // The parser stores non-negative integers as unsigned, but JSON built from a signed int is
      // not, hence the second test. The order keeps 18446744073709551615 away from the int64
      // conversion; -1 and 5.0 are both refused.
      return value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
    case AnswerType::text_or_null:
      return value.is_string() || value.is_null();
  }
  return false;
}

CloudResult<void> check_answer(const json& value, std::string_view step,
                               std::initializer_list<AnswerMember> members) {
  // Tested first because find on a non-object just returns end(), which would be reported as a
  // missing member.
  if (!value.is_object()) return tl::unexpected(unreadable_answer_of(step, "not an object", value));
  for (const AnswerMember& member : members) {
    auto it = value.find(member.name);
    if (it == value.end()) {
      // Optional covers absence only: a member present as null still fails, unless its type is
      // text_or_null.
      if (!member.required) continue;
      return tl::unexpected(
          unreadable_answer_of(step, "member \"" + std::string(member.name) + "\" is missing", value));
    }
    // The first misfit in list order ends the check; members not listed are ignored.
    if (!has_answer_type(*it, member.type))
      return tl::unexpected(unreadable_answer_of(
          step, "member \"" + std::string(member.name) + "\" is not " + answer_type_name(member.type),
          value));
  }
  return {};
}

CloudResult<void> check_object_or_empty(const json& value, std::string_view step) {
  if (value.is_null() || value.is_object()) return {};
  return tl::unexpected(unreadable_answer_of(step, "not an object", value));
}

CloudResult<void> check_elements_with_id(const json& object, const char* name, std::string_view step) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_array()) return {};
  for (const auto& element : *it) {
    // For a non-object, end() stands in for the lookup, and the next line tests it before reading
    // the id. [{"id":"a"},{"id":7}] fails at its second element; an empty array or an empty id
    // passes.
    auto id = element.is_object() ? element.find("id") : element.end();
    if (!element.is_object() || id == element.end() || !id->is_string())
      return tl::unexpected(unreadable_answer_of(
          step, "an element of \"" + std::string(name) + "\" is not an object with a string \"id\"", object));
  }
  return {};
}

CloudResult<void> check_text_elements(const json& object, const char* name, std::string_view step) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_array()) return {};
  // A null element fails like a number would; empty strings and an empty array pass.
  for (const auto& element : *it)
    if (!element.is_string())
      return tl::unexpected(
          unreadable_answer_of(step, "an element of \"" + std::string(name) + "\" is not a string", object));
  return {};
}

}  // namespace tarvo::server::cloud_storage
