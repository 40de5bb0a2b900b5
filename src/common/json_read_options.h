#pragma once
// The strict reader with the exceptions a file format asks for.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace tarvo {

struct JsonReadOptions {
  // Objects, each named by the member names leading to it from the root (no array on the way; {} is the
  // root itself), in which a repeated key keeps its later value instead of refusing the document.
  std::vector<std::vector<std::string>> last_wins_objects;
};

// parse_json (common/json.h) with the options.
Result<nlohmann::json> parse_json(std::string_view text, const JsonReadOptions& options);

}  // namespace tarvo
