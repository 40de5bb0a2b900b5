#pragma once
// How a step reads an answer of the cloud-storage service: the shape it needs is checked before anything
// is taken from it. A body that does not fit is the unreadable answer of that step
// (CloudError::unreadable), whose detail names the step, what was wrong and how the answer began; it is
// never read as an empty listing, a default or a success.
#include <initializer_list>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "server/cloud_storage/cloud_storage_client.h"

namespace tarvo::server::cloud_storage {

enum class AnswerType { object, array, text, boolean, number, unsigned_number, text_or_null };

struct AnswerMember {
  const char* name;
  AnswerType type;
  bool required = true;  // false: it may be absent, but when present it has the type
};

// "the answer is not JSON (text/html, 1234 bytes): <!DOCTYPE html>…", the excerpt valid UTF-8.
std::string describe_unreadable_body(std::string_view body, std::string_view content_type);
// The start of the value's JSON text, for a detail.
std::string answer_excerpt(const nlohmann::json& value);
// The unreadable answer of `step` (e.g. "GET items/page"): `what`, then the answer's excerpt.
CloudError unreadable_answer_of(std::string_view step, std::string_view what, const nlohmann::json& value);

bool has_answer_type(const nlohmann::json& value, AnswerType type);
// The answer is an object whose members have these types.
CloudResult<void> check_answer(const nlohmann::json& value, std::string_view step,
                               std::initializer_list<AnswerMember> members);
// An answer that names nothing the step reads: an object, or no body at all (204, empty).
CloudResult<void> check_object_or_empty(const nlohmann::json& value, std::string_view step);
// Each element of the array member `name` (present and an array) is an object with a text "id".
CloudResult<void> check_elements_with_id(const nlohmann::json& object, const char* name,
                                         std::string_view step);
// Each element of the array member `name` (present and an array) is a text.
CloudResult<void> check_text_elements(const nlohmann::json& object, const char* name, std::string_view step);

}  // namespace tarvo::server::cloud_storage
