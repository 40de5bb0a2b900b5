#include "plugin/skill/yaml_flat_reader.h"

#include <gtest/gtest.h>

#include <string>

#include "plugin/skill/yaml_json.h"

namespace tarvo::plugin::skill {
namespace {

// A tree written out with every scalar's style, so two trees compare as texts.
std::string dump(const YamlNode& n) {
  switch (n.kind) {
    case YamlNode::Kind::Scalar:
      return (n.plain ? "p'" : "q'") + n.text + "'";
    case YamlNode::Kind::Sequence: {
      std::string out = "[";
      for (const auto& item : n.items) out += dump(item) + ",";
      return out + "]";
    }
    case YamlNode::Kind::Map: {
      std::string out = "{";
      for (const auto& [k, v] : n.entries) out += dump(k) + ":" + dump(v) + ",";
      return out + "}";
    }
  }
  return {};
}

std::string outcome(const Result<YamlNode>& r) { return r ? dump(*r) : "error: " + r.error().message(); }

// Whatever the quick path takes, it reads as libyaml does; whatever it declines, the full reader answers
// (tree or error) exactly as before.
TEST(YamlFlatReader, SameTreeAsTheFullReader) {
  struct Case {
    std::string text;
    bool quick;  // the quick path takes it
  };
  const Case cases[] = {
      {"name: a\ndescription: Writes reports\nversion: 1.10", true},
      {"allowed-tools: Read Grep \"Bash git\"\narguments: [file, mode]\ncategory: Work", true},
      {"metadata:\n  label: x\n  displayI18n:\n    en-US: {name: a, description: Report writer}\n"
       "    zh-CN: {name: 报告, description: 写报告}\nafter: 1",
       true},
      {"a:\nb: 2\nc:   \n", true},                        // empty values are empty plain scalars
      {"a: \"quoted: text # kept\"\nb: 'single'", true},   // quoted text keeps colons and hashes
      {"a: []\nb: {}\nc: x:y\nd: a#b\ne: a, b [c]", true},
      {"name: a\nname: b", true},  // both kept: the decoder refuses the second
      {"a:\n  b:\n    c: 1\n  d: 2\ne: 3\n\n", true},
      {"true: 1\nnull: 2\n0x1F: 3", true},
      {"a: 1 # comment", false},
      {"# comment\na: 1", false},
      {"a: b\n  continued", false},  // a plain scalar over two lines
      {"a:\n  - x\n  - y", false},
      {"a: |\n  block\n", false},
      {"a: &x 1\nb: *x", false},
      {"a: \"esc\\n\"", false},
      {"a: 'it''s'", false},
      {"a: [x, y,]", false},
      {"a: [x, [y]]", false},
      {"a: {k: v, k2}", false},
      {"a: {k: 'v'}", false},
      {"a: b: c", false},
      {"a: b:", false},
      {"a:b", false},
      {"a : b", false},
      {"  a: 1\n  b: 2", false},
      {"a:\n    b: 1\n  c: 2", false},  // an indentation that matches no open mapping
      {"a: 1\n---\nb: 2", false},
      {"a: 1\n...\n", false},
      {"a:\tb", false},
      {"a: b\r\nc: d", false},
      {"a: x\xC2\x85y", false},        // NEL is a line break to YAML
      {"a: x\xE2\x80\xA8y", false},    // and so is LINE SEPARATOR
      {"a: \xEF\xBB\xBFx", false},     // an inner byte order mark
      {"a: \xC3\x28", false},          // not UTF-8
      {"a: \xC2\x80", false},          // a C1 control
      {"a: -1\nb: ?x\nc: !tag x", false},
      {"", false},
      {"   \n", false},
      {"[a, b]", false},
      {"just text", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto quick = read_flat_yaml(c.text);
    EXPECT_EQ(quick.has_value(), c.quick);
    const std::string full = outcome(read_yaml_document_in_full(c.text, YamlDocuments::One));
    if (quick) { EXPECT_EQ(dump(*quick), full); }
    EXPECT_EQ(outcome(read_yaml_document(c.text, YamlDocuments::One)), full);
  }
}

}  // namespace
}  // namespace tarvo::plugin::skill
