#pragma once
// A quick reader for the shape nearly every front matter has: nested block mappings of simple keys whose
// values are one-line plain or quoted scalars and one-line flow sequences or mappings of simple items. It
// builds exactly the tree the full reader would, and declines (nullopt) at anything it does not know for
// certain, so the full reader keeps the last word on every other text and on every error message.
#include <optional>
#include <string_view>

#include "plugin/skill/yaml_json.h"

namespace tarvo::plugin::skill {

std::optional<YamlNode> read_flat_yaml(std::string_view yaml);

}  // namespace tarvo::plugin::skill
