#pragma once
// Writing a YAML document tree (as read_yaml_document reads it) back to text with libyaml's emitter: block
// style, keys in their order, no line folding, UTF-8 written as is. Comments and the source's quoting are
// not kept; each scalar is written so that it reads back as the value it was read as.
#include <string>

#include "common/result.h"
#include "plugin/skill/yaml_json.h"

namespace tarvo::plugin::skill {

// A scalar that reads back as the string `text` (quoted only where the core schema would type it).
YamlNode yaml_string_node(std::string text);

// The document's text, without a "---" start line; the emitter's message on failure.
Result<std::string> write_yaml_document(const YamlNode& root);

}  // namespace tarvo::plugin::skill
