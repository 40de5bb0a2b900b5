#pragma once
// A YAML document as a typed JSON value, for readers that decode front matter through the JSON records of
// common/json_record.h. Plain scalars are typed by the YAML core schema (null, booleans, integers, floats,
// else strings); quoted and block scalars are always strings.
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace tarvo::plugin::skill {

// "true", "True", "TRUE" and the three spellings of false.
bool is_yaml_bool_word(std::string_view s);
// A plain scalar the core schema reads as a number (decimal, 0x, 0o, floats, .inf, .nan).
bool is_yaml_number_word(std::string_view s);

// The first document of `yaml`: an empty document is null; a key given twice in one mapping fails with
// "duplicate field `k`"; text that is not well-formed YAML fails with the reader's message.
Result<nlohmann::json> yaml_to_typed_json(std::string_view yaml);

}  // namespace tarvo::plugin::skill
