#pragma once
// YAML documents, read with libyaml in one pass: as a tree that keeps each scalar's text and style (for
// readers that type values field by field, such as the skill front matter), or as a typed JSON value for
// readers that decode through the JSON records of common/json_record.h. There, plain scalars are typed by
// the YAML core schema (null, booleans, integers, floats, else strings); quoted and block scalars are
// always strings.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace tarvo::plugin::skill {

struct YamlEntry;

// One node of a document. Scalars keep their source text: the core schema's typing (numbers, booleans,
// nulls) is left to the reader of each field. Aliases are copies of their anchored node.
struct YamlNode {
  enum class Kind : unsigned char { Scalar, Sequence, Map };
  // The small members last: a front matter builds and drops many nodes, so they are packed.
  std::string text;                // a scalar's text
  std::vector<YamlNode> items;     // a sequence's items
  std::vector<YamlEntry> entries;  // a mapping's pairs in source order
  Kind kind = Kind::Scalar;
  bool plain = true;  // a plain scalar without an explicit tag (an empty document is a plain empty one)

  bool is_scalar() const { return kind == Kind::Scalar && !is_null(); }
  bool is_sequence() const { return kind == Kind::Sequence; }
  bool is_map() const { return kind == Kind::Map; }
  // Empty, or one of the null words, written plain.
  bool is_null() const {
    if (kind != Kind::Scalar || !plain) return false;
    // By length first: readers ask this of every value, often more than once.
    switch (text.size()) {
      case 0:
        return true;
      case 1:
        return text[0] == '~';
      case 4: {
        const std::string_view t = text;
        return t == "null" || t == "Null" || t == "NULL";
      }
      default:
        return false;
    }
  }
  // A null written out rather than left empty.
  bool is_explicit_null() const { return is_null() && !text.empty(); }
};

// A mapping's key and value. A type of its own rather than a pair: a pair of a type still being defined
// is not a complete type for every standard library.
struct YamlEntry {
  YamlEntry() = default;
  YamlEntry(YamlNode key, YamlNode value) : first(std::move(key)), second(std::move(value)) {}
  YamlNode first;
  YamlNode second;
};

// How many documents a text may hold: exactly one ("deserializing from YAML containing more than one
// document is not supported" for a second, "EOF while parsing a value" for none), or the first of any
// number (nothing after it is read; no document is an empty one).
enum class YamlDocuments { One, First };

// The document of `yaml`; a syntax error fails with libyaml's text and its line and column. Nesting deeper
// than 64 levels or more than 100,000 nodes (an alias bomb) is refused.
// Texts of the common flat shape take a quick path that builds the same tree (plugin/skill/yaml_flat_reader.h).
Result<YamlNode> read_yaml_document(std::string_view yaml, YamlDocuments documents);
// The same through libyaml alone, whatever the shape.
Result<YamlNode> read_yaml_document_in_full(std::string_view yaml, YamlDocuments documents);

// "true", "True", "TRUE" and the three spellings of false.
bool is_yaml_bool_word(std::string_view s);
// A plain scalar the core schema reads as a number (decimal, 0x, 0o, floats, .inf, .nan).
bool is_yaml_number_word(std::string_view s);

// The first document of `yaml`: an empty document is null; a key given twice in one mapping fails with
// "duplicate field `k`"; text that is not well-formed YAML fails with the reader's message.
Result<nlohmann::json> yaml_to_typed_json(std::string_view yaml);

}  // namespace tarvo::plugin::skill
