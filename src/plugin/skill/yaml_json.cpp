/*
 * Turns YAML text into a tree of YamlNode values and, on request, turns that tree into JSON typed
 * by the core schema. A read tries the flat reader first and falls back to DocumentReader, which
 * pulls libyaml events one at a time and recurses from a node into its children. The node count
 * and the anchored nodes met so far are state shared by that whole recursion. Problems found deep
 * inside travel as the private exceptions ReadError and DuplicateKey, which the public functions
 * turn into failed Results.
 */
#include "plugin/skill/yaml_json.h"

#include <yaml.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <map>
#include <optional>
#include <string>

#include "plugin/skill/yaml_flat_reader.h"

namespace tarvo::plugin::skill {

namespace {

// An empty `s` fails, which is what turns down a bare `0x` or an exponent without digits such as
// `1e`.
bool all_of(std::string_view s, std::string_view allowed) {
  return !s.empty() && s.find_first_not_of(allowed) == std::string_view::npos;
}

// Thrown by typed to leave its recursion at once; yaml_to_typed_json catches it and names the key
// in its error.
struct DuplicateKey {
  std::string key;
};

// Integers of the core schema, in their widest JSON form; a value beyond 64 bits becomes a float.
nlohmann::json integer_value(std::string_view s) {
  // Expects a word that is_integer_word accepted, since strtoull's end pointer is not looked at.
  // The base is passed explicitly, so `010` is ten, not octal eight.
  int base = 10;
  bool negative = false;
  std::string_view digits = s;
  if (digits.starts_with("0x")) {
    base = 16;
    digits.remove_prefix(2);
  } else if (digits.starts_with("0o")) {
    base = 8;
    digits.remove_prefix(2);
  } else if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  const std::string text(digits);
  // strtoull reports overflow through errno and does not clear it on success, so a stale ERANGE
  // would send a small number down the float path.
  errno = 0;
  const unsigned long long magnitude = std::strtoull(text.c_str(), nullptr, base);
  if (errno == ERANGE)
    return negative ? -std::strtod(text.c_str(), nullptr) : std::strtod(text.c_str(), nullptr);
  if (!negative) return static_cast<std::uint64_t>(magnitude);
  // The negative side reaches one further than the positive one. A magnitude of exactly 2^63 is
  // the lowest int64 and is returned as a constant, because negating it as a signed value would
  // overflow; -9223372036854775809 lies past it and becomes a float.
  constexpr unsigned long long kMinMagnitude = 9223372036854775808ULL;
  if (magnitude > kMinMagnitude) return -static_cast<double>(magnitude);
  if (magnitude == kMinMagnitude) return std::numeric_limits<std::int64_t>::min();
  return -static_cast<std::int64_t>(magnitude);
}

bool is_integer_word(std::string_view s) {
  if (s.starts_with("0x")) return all_of(s.substr(2), "0123456789abcdefABCDEF");
  if (s.starts_with("0o")) return all_of(s.substr(2), "01234567");
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  return all_of(s, "0123456789");
}

// The order of the tests matters: is_yaml_number_word accepts whole numbers too, so integers must
// be taken out first or `42` would become the float 42.0. A plain word that no test claims stays
// text.
nlohmann::json scalar_value(const YamlNode& n) {
  const std::string& s = n.text;
  if (!n.plain) return s;  // quoted or block: always text
  if (n.is_null()) return nullptr;
  if (is_yaml_bool_word(s)) return s[0] == 't' || s[0] == 'T';
  if (is_integer_word(s)) return integer_value(s);
  if (is_yaml_number_word(s)) {
    std::string t = s;
    if (t.find("inf") != std::string::npos || t.find("Inf") != std::string::npos ||
        t.find("INF") != std::string::npos)
      return t[0] == '-' ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    if (t.find("nan") != std::string::npos || t.find("NaN") != std::string::npos ||
        t.find("NAN") != std::string::npos)
      return std::numeric_limits<double>::quiet_NaN();
    return std::strtod(t.c_str(), nullptr);
  }
  return s;
}

nlohmann::json typed(const YamlNode& n) {
  switch (n.kind) {
    case YamlNode::Kind::Sequence: {
      nlohmann::json out = nlohmann::json::array();
      for (const auto& item : n.items) out.push_back(typed(item));
      return out;
    }
    case YamlNode::Kind::Map: {
      nlohmann::json out = nlohmann::json::object();
      for (const auto& [k, v] : n.entries) {
        // Keys are texts as JSON has them; a non-scalar key has no text form and is dropped.
        if (k.kind != YamlNode::Kind::Scalar) continue;
        // Checked before the write, as operator[] would silently replace the earlier value. Keys
        // are compared by text alone, so `1` and `"1"` in one mapping count as the same key.
        if (out.contains(k.text)) throw DuplicateKey{k.text};
        out[k.text] = typed(v);
      }
      return out;
    }
    case YamlNode::Kind::Scalar:
      return scalar_value(n);
  }
  return nullptr;
}

struct ReadError {
  std::string message;
};

// Being noreturn lets callers use it in place of a return value, as the default case of node does.
[[noreturn]] void refuse_read(std::string message) { throw ReadError{std::move(message)}; }

// Builds a document from libyaml's events in a single pass over the text.
class DocumentReader {
 public:
  // libyaml keeps a pointer to the text rather than a copy, so the text behind `yaml` must outlive
  // the reader.
  explicit DocumentReader(std::string_view yaml) {
    yaml_parser_initialize(&parser_);
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(yaml.data()), yaml.size());
  }
  ~DocumentReader() { yaml_parser_delete(&parser_); }
  DocumentReader(const DocumentReader&) = delete;
  DocumentReader& operator=(const DocumentReader&) = delete;

  YamlNode read(YamlDocuments documents) {
    std::optional<YamlNode> document;
    for (;;) {
      Event event(parser_);
      switch (event.e.type) {
        case YAML_STREAM_END_EVENT:
          // Under One the finished document is held until the stream ends, because only then is it
          // certain that no second one follows.
          if (document) return std::move(*document);
          if (documents == YamlDocuments::One) refuse_read("EOF while parsing a value");
          return YamlNode{};
        case YAML_DOCUMENT_START_EVENT:
          if (document)
            refuse_read("deserializing from YAML containing more than one document is not supported");
          // The temporary Event lives until the full expression ends, so the event that node reads
          // from is not freed while its children are being parsed.
          document = node(Event(parser_).e, 0);
          if (documents == YamlDocuments::First) return std::move(*document);
          break;
        default:
          break;  // stream start, document end
      }
    }
  }

 private:
  static constexpr int kMaxDepth = 64;
  static constexpr std::size_t kMaxNodes = 100000;

  // One event, freed when it goes out of scope; a syntax error becomes the reader's message.
  struct Event {
    explicit Event(yaml_parser_t& parser) {
      if (!yaml_parser_parse(&parser, &e)) {
        std::string message = parser.problem ? parser.problem : "unknown YAML error";
        // libyaml counts lines and columns from zero; the message counts them from one.
        message += " at line " + std::to_string(parser.problem_mark.line + 1) + " column " +
                   std::to_string(parser.problem_mark.column + 1);
        if (parser.context)
          message += ", " + std::string(parser.context) + " at line " +
                     std::to_string(parser.context_mark.line + 1) + " column " +
                     std::to_string(parser.context_mark.column + 1);
        refuse_read(message);
      }
    }
    ~Event() { yaml_event_delete(&e); }
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    yaml_event_t e{};
  };

  // The total runs over the whole read, copies made for aliases included.
  void count(std::size_t n) {
    nodes_ += n;
    if (nodes_ > kMaxNodes) refuse_read("the document holds too many values");
  }

  static std::size_t size_of(const YamlNode& n) {
    std::size_t total = 1;
    for (const auto& item : n.items) total += size_of(item);
    for (const auto& [k, v] : n.entries) total += size_of(k) + size_of(v);
    return total;
  }

  static std::string anchor_name(const yaml_char_t* anchor) {
    return anchor ? reinterpret_cast<const char*>(anchor) : "";
  }

  YamlNode node(const yaml_event_t& e, int depth) {
    // The root is at depth 0, so a node at depth 64 is still read and one at 65 is refused.
    if (depth > kMaxDepth) refuse_read("the document nests too deeply");
    YamlNode n;
    switch (e.type) {
      case YAML_SCALAR_EVENT: {
        count(1);
        n.text.assign(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
        // An explicit tag clears `plain`, so `!!int 5` is kept as the text "5" and not typed as a
        // number.
        n.plain = e.data.scalar.style == YAML_PLAIN_SCALAR_STYLE && e.data.scalar.tag == nullptr;
        if (const std::string name = anchor_name(e.data.scalar.anchor); !name.empty()) anchors_[name] = n;
        return n;
      }
      case YAML_ALIAS_EVENT: {
        auto it = anchors_.find(anchor_name(e.data.alias.anchor));
        if (it == anchors_.end()) refuse_read("unknown anchor " + anchor_name(e.data.alias.anchor));
        // The copy is charged in full before it is made, which stops aliases of aliases from
        // multiplying unnoticed. An anchored sequence of nine scalars costs 10 nodes, and a
        // sequence of nine aliases to it costs 1 + 9 * 10 = 91.
        count(size_of(it->second));
        return it->second;
      }
      case YAML_SEQUENCE_START_EVENT: {
        count(1);
        n.kind = YamlNode::Kind::Sequence;
        const std::string name = anchor_name(e.data.sequence_start.anchor);
        for (;;) {
          Event item(parser_);
          if (item.e.type == YAML_SEQUENCE_END_EVENT) break;
          n.items.push_back(node(item.e, depth + 1));
        }
        // Stored only once the sequence is complete, so an alias inside it cannot refer to the
        // sequence itself. Giving the same name again replaces the entry, while aliases already
        // read keep their copies.
        if (!name.empty()) anchors_[name] = n;
        return n;
      }
      case YAML_MAPPING_START_EVENT: {
        count(1);
        n.kind = YamlNode::Kind::Map;
        const std::string name = anchor_name(e.data.mapping_start.anchor);
        for (;;) {
          YamlNode k;
          {
            Event key(parser_);
            if (key.e.type == YAML_MAPPING_END_EVENT) break;
            k = node(key.e, depth + 1);
          }
          YamlNode v = node(Event(parser_).e, depth + 1);
          n.entries.emplace_back(std::move(k), std::move(v));
        }
        if (!name.empty()) anchors_[name] = n;
        return n;
      }
      default:
        refuse_read("unexpected YAML event");
    }
  }

  yaml_parser_t parser_{};
  std::map<std::string, YamlNode> anchors_;
  std::size_t nodes_ = 0;
};

}  // namespace

// Other spellings, such as `yes`, `on` or `tRue`, are not booleans and stay text.
bool is_yaml_bool_word(std::string_view s) {
  static constexpr std::array<std::string_view, 6> kWords = {"true",  "True",  "TRUE",
                                                             "false", "False", "FALSE"};
  for (auto w : kWords)
    if (s == w) return true;
  return false;
}

bool is_yaml_number_word(std::string_view s) {
  if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf" || s == "+.Inf" || s == "+.INF" ||
      s == "-.inf" || s == "-.Inf" || s == "-.INF" || s == ".nan" || s == ".NaN" || s == ".NAN")
    return true;
  if (s.starts_with("0x")) return all_of(s.substr(2), "0123456789abcdefABCDEF");
  if (s.starts_with("0o")) return all_of(s.substr(2), "01234567");
  std::string_view t = s;
  // A sign is accepted before decimal forms only: `-0x10` stops at the `x` and is text.
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) t.remove_prefix(1);
  std::size_t i = 0, digits = 0;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++digits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++digits;
  }
  // At least one digit is needed on either side of the point: `1.` and `.5` are numbers, a lone
  // `.` is not.
  if (digits == 0) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!all_of(t.substr(i), "0123456789")) return false;
    i = t.size();
  }
  // Anything left over makes the word text: `1.2.3` stops at the second point.
  return i == t.size();
}

Result<YamlNode> read_yaml_document(std::string_view yaml, YamlDocuments documents) {
  // `documents` does not matter to the flat reader: it declines empty text as well as `---` and
  // `...` lines, so whatever it accepts is exactly one document.
  if (auto flat = read_flat_yaml(yaml)) return std::move(*flat);
  return read_yaml_document_in_full(yaml, documents);
}

Result<YamlNode> read_yaml_document_in_full(std::string_view yaml, YamlDocuments documents) {
  try {
    // The reader is a temporary, so its parser is released both on return and when a ReadError
    // unwinds through here.
    return DocumentReader(yaml).read(documents);
  } catch (const ReadError& e) {
    return fail(e.message);
  }
}

Result<nlohmann::json> yaml_to_typed_json(std::string_view yaml) {
  auto document = read_yaml_document(yaml, YamlDocuments::First);
  if (!document) return fail(document.error());
  try {
    return typed(*document);
  } catch (const DuplicateKey& d) {
    return fail("duplicate field `" + d.key + "`");
  }
}

}  // namespace tarvo::plugin::skill
