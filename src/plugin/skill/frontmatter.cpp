/*
 * Turns the text of a SKILL.md into a SkillFrontmatter plus body, and reads such files from disk.
 * parse_skill_frontmatter cuts out the text between the --- markers, has it read into a tree of
 * YAML nodes and passes the root to decode, which picks a decoder by key. The text decoders move
 * strings out of the nodes, so a tree is good for one pass. A value that does not fit is thrown as
 * DecodeError from whatever depth and turned into a failed Result in parse_skill_frontmatter. The
 * file readers deliver raw bytes, with a UTF-8 check on top for text.
 */
#include "plugin/skill/frontmatter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <map>

#include "common/unicode.h"
#include "platform/files.h"
#include "plugin/skill/shell_words.h"
#include "plugin/skill/yaml_json.h"

namespace tarvo::plugin::skill {

namespace {

namespace fs = std::filesystem;

// A value that does not decode; its text follows the "Failed to parse ..." prefix.
struct DecodeError {
  std::string message;
};

// Throwing lets nested decoders stop at once without handing a Result up through each level.
// DecodeError is not a std::exception, so parse_skill_frontmatter needs its own catch for it.
[[noreturn]] void refuse(std::string message) { throw DecodeError{std::move(message)}; }

using Node = YamlNode;

// Describes a node for an error message. It quotes the scalar's text, so it has to run before that
// text is moved out.
std::string kind_of(const Node& n) {
  if (n.is_sequence()) return "sequence";
  if (n.is_map()) return "map";
  if (n.is_null()) return "unit value";
  return "string \"" + n.text + "\"";
}

bool is_bool_word(std::string_view s) { return is_yaml_bool_word(s); }
bool is_number_word(std::string_view s) { return is_yaml_number_word(s); }

// The decoders below take their values' texts out of the tree, which is dropped once decoded.
std::string text_of(Node& n, std::string_view key) {
  // A null value reads as an empty string here, so `name:` with nothing after it passes decode and
  // is refused later by the blank check in parse_skill_frontmatter.
  if (n.is_null()) return {};
  if (!n.is_scalar())
    refuse("invalid type: " + kind_of(n) + ", expected a string for key `" + std::string(key) + "`");
  return std::move(n.text);
}

std::optional<std::string> optional_text(Node& n, std::string_view key) {
  // Null is tested before text_of, which would turn it into an empty string; this way `model:`
  // with no value stays unset.
  if (n.is_null()) return std::nullopt;
  return text_of(n, key);
}

bool boolean(const Node& n, std::string_view key) {
  // Only a plain word counts: a quoted "true" is a string and is refused. Once the word is known
  // to be a boolean, its first letter is enough to tell true from false.
  if (n.is_scalar() && n.plain && is_bool_word(n.text)) return n.text[0] == 't' || n.text[0] == 'T';
  refuse("invalid type: " + kind_of(n) + ", expected a boolean for key `" + std::string(key) + "`");
}

// A YAML string: a scalar that is quoted, a block, or plain without reading as a number or a boolean.
bool is_yaml_string(const Node& n) {
  if (!n.is_scalar()) return false;
  if (!n.plain) return true;
  return !is_bool_word(n.text) && !is_number_word(n.text);
}

// Accepts a list of strings or one string that is split into words; null gives an empty list.
// Numbers and booleans written plain are refused in both forms, so a list item 5 fails while "5"
// in quotes passes.
std::vector<std::string> string_or_vec(Node& n) {
  constexpr const char* kNoVariant = "data did not match any variant of untagged enum StringOrVec";
  if (n.is_null()) return {};
  if (n.is_sequence()) {
    std::vector<std::string> out;
    out.reserve(n.items.size());
    for (auto& item : n.items) {
      if (!is_yaml_string(item)) refuse(kNoVariant);
      out.push_back(std::move(item.text));
    }
    return out;
  }
  if (!is_yaml_string(n)) refuse(kNoVariant);
  // Only the single-string form is split; items of a sequence are taken whole, spaces included. A
  // splitting error becomes the decode error.
  auto words = split_shell_words(n.text);
  if (!words) refuse(words.error().message());
  return std::move(*words);
}

std::vector<std::string> text_list(Node& n) {
  // A key with nothing after it is an empty list, but a null that is written out falls through to
  // the sequence check and is refused.
  if (n.is_null() && !n.is_explicit_null()) return {};
  if (!n.is_sequence()) refuse("invalid type: " + kind_of(n) + ", expected a sequence for key `paths`");
  std::vector<std::string> out;
  for (auto& item : n.items) {
    // Looser than string_or_vec: a plain 5 is accepted here and kept as the text "5".
    if (!item.is_scalar()) refuse("invalid type: " + kind_of(item) + ", expected a string in `paths`");
    out.push_back(std::move(item.text));
  }
  return out;
}

// A mapping, or an empty plain value standing for one.
bool mapping_or_empty(const Node& n, std::string_view what) {
  // True means there are entries to walk, false means the key was left empty and the caller keeps
  // its defaults; anything else throws.
  if (n.is_map()) return true;
  if (n.is_null() && !n.is_explicit_null()) return false;
  refuse("invalid type: " + kind_of(n) + ", expected a map for key `" + std::string(what) + "`");
}

// Keys of one mapping, each field taken once even when it has two spellings. A mapping has fewer known
// fields than the list holds (a second take of one is refused first), so a short list does instead of a
// tree of allocated nodes; the names outlive the set (literals, or keys of the document being decoded).
class FieldSet {
 public:
  void take(std::string_view field) {
    for (std::size_t i = 0; i < count_; ++i)
      if (seen_[i] == field) refuse("duplicate field `" + std::string(field) + "`");
    // decode has the largest set, 18 names for 24 slots. A name beyond the last slot would not be
    // recorded and its repeat would go unnoticed, so the array must grow if the known fields ever
    // pass its size.
    if (count_ < seen_.size()) seen_[count_++] = field;
  }

 private:
  std::array<std::string_view, 24> seen_{};
  std::size_t count_ = 0;
};

// Copies a subtree into JSON without interpreting scalars: `timeout: 5` becomes the string "5". It
// recurses once per nesting level.
nlohmann::json untyped(const Node& n) {
  if (n.is_sequence()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& item : n.items) out.push_back(untyped(item));
    return out;
  }
  if (n.is_map()) {
    nlohmann::json out = nlohmann::json::object();
    // Assignment by key means a later duplicate replaces the earlier value, unlike the fields
    // guarded by FieldSet. Keys that are not scalars have no text and share one entry.
    for (const auto& [k, v] : n.entries) out[k.is_scalar() ? k.text : std::string()] = untyped(v);
    return out;
  }
  if (n.is_null()) return nullptr;
  return n.text;
}

// The text of a mapping key; a key that is not a scalar has none.
std::string_view key_text(const Node& key) {
  return key.kind == Node::Kind::Scalar ? std::string_view(key.text) : std::string_view();
}

// Both spellings are taken under one field name, so a locale with `name` and `Name` together is
// refused as a duplicate. Other keys are ignored.
SkillDisplayI18nText display_text(const Node& key, Node& n) {
  SkillDisplayI18nText out;
  if (!mapping_or_empty(n, key_text(key))) return out;
  FieldSet fields;
  for (auto& [kn, v] : n.entries) {
    const std::string_view k = key_text(kn);
    if (k == "name" || k == "Name") {
      fields.take("name");
      out.name = optional_text(v, k);
    } else if (k == "description" || k == "Description") {
      fields.take("description");
      out.description = optional_text(v, k);
    }
  }
  return out;
}

SkillMetadata metadata(Node& n) {
  SkillMetadata out;
  if (!mapping_or_empty(n, "metadata")) return out;
  FieldSet fields;
  for (auto& [kn, v] : n.entries) {
    const std::string_view k = key_text(kn);
    if (k == "label") {
      fields.take("label");
      out.label = optional_text(v, k);
    } else if (k == "displayI18n" || k == "display_i18n") {
      fields.take("displayI18n");
      // An empty displayI18n leaves the map empty and goes on with the next metadata key.
      if (!mapping_or_empty(v, k)) continue;
      for (auto& [locale_node, text] : v.entries) {
        const std::string_view locale = key_text(locale_node);
        auto [entry, added] = out.display_i18n.try_emplace(std::string(locale));
        // try_emplace leaves an existing entry alone and reports it, so a repeated locale is
        // refused before its texts could be overwritten.
        if (!added) refuse("duplicate entry with key \"" + std::string(locale) + "\"");
        entry->second = display_text(locale_node, text);
      }
    }
  }
  return out;
}

// Walks the root mapping once. Unknown keys are ignored, so documents may carry extra fields; a
// known key given twice is refused by take, which runs before the value is decoded.
SkillFrontmatter decode(Node& root) {
  if (!root.is_map()) refuse("invalid type: " + kind_of(root) + ", expected struct SkillFrontmatter");
  SkillFrontmatter fm;
  FieldSet fields;
  bool has_name = false, has_description = false;
  for (auto& [kn, v] : root.entries) {
    if (!kn.is_scalar()) continue;
    // This view stays valid through the loop body because the decoders move texts out of the value
    // nodes, not out of the keys.
    const std::string_view k = kn.text;  // compared by size first
    auto take = [&] { fields.take(k); };
    if (k == "name")
      take(), fm.name = text_of(v, k), has_name = true;
    else if (k == "description")
      take(), fm.description = text_of(v, k), has_description = true;
    else if (k == "when-to-use")
      take(), fm.when_to_use = optional_text(v, k);
    else if (k == "allowed-tools")
      take(), fm.allowed_tools = string_or_vec(v);
    else if (k == "argument-hint")
      take(), fm.argument_hint = optional_text(v, k);
    else if (k == "arguments")
      take(), fm.arguments = string_or_vec(v);
    else if (k == "model")
      take(), fm.model = optional_text(v, k);
    else if (k == "effort")
      take(), fm.effort = optional_text(v, k);
    else if (k == "context")
      take(), fm.context = optional_text(v, k);
    else if (k == "agent")
      take(), fm.agent = optional_text(v, k);
    else if (k == "user-invocable")
      take(), fm.user_invocable = boolean(v, k);
    else if (k == "disable-model-invocation")
      take(), fm.disable_model_invocation = boolean(v, k);
    else if (k == "version")
      take(), fm.version = optional_text(v, k);
    else if (k == "paths")
      take(), fm.paths = text_list(v);
    else if (k == "hooks")
      take(), fm.hooks = untyped(v);
    else if (k == "shell")
      take(), fm.shell = optional_text(v, k);
    else if (k == "category")
      take(), fm.category = optional_text(v, k);
    else if (k == "metadata")
      take(), fm.metadata = metadata(v);
  }
  // These flags record that the key was present, not that it has a value. `paths` keeps a similar
  // difference: absent leaves it unset, an empty key gives a list with no items.
  if (!has_name) refuse("missing field `name`");
  if (!has_description) refuse("missing field `description`");
  return fm;
}

}  // namespace

Result<ParsedSkillDocument> parse_skill_frontmatter(std::string_view text) {
  // A byte order mark would otherwise hide the opening --- from the checks below.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  if (text.size() <= 3) return fail("SKILL.md missing YAML frontmatter");
  std::string_view rest;
  if (text.starts_with("---\n"))
    rest = text.substr(4);
  else if (text.starts_with("---\r\n"))
    rest = text.substr(5);
  else
    return fail("SKILL.md missing YAML frontmatter");
  // The closing marker is found by its preceding newline. For "---\nname: a\n---\nHi", rest is
  // "name: a\n---\nHi" and close is 7, so yaml is "name: a" and the tail starts at 11 with "\nHi".
  const std::size_t close = rest.find("\n---");
  if (close == std::string_view::npos) return fail("SKILL.md frontmatter is not closed with ---");
  const std::string_view yaml = rest.substr(0, close);
  std::string_view tail = rest.substr(close + 4);
  // Only one line break after the marker is dropped; further blank lines belong to the body.
  if (tail.starts_with("\r\n"))
    tail.remove_prefix(2);
  else if (tail.starts_with("\n"))
    tail.remove_prefix(1);

  constexpr std::string_view kPrefix = "Failed to parse SKILL.md YAML frontmatter: ";
  ParsedSkillDocument doc;
  try {
    auto root = read_yaml_document(yaml, YamlDocuments::One);
    if (!root) refuse(root.error().message());
    doc.frontmatter = decode(*root);
  } catch (const DecodeError& e) {
    return fail(std::string(kPrefix) + e.message);
  } catch (const std::exception& e) {
    return fail(std::string(kPrefix) + e.what());
  }
  // Trimming serves this test alone; the name is stored with its surrounding spaces.
  if (unicode::trim(doc.frontmatter.name).empty())
    return fail("SKILL.md frontmatter field 'name' is required");
  if (unicode::trim(doc.frontmatter.description).empty())
    return fail("SKILL.md frontmatter field 'description' is required");
  doc.body = std::string(tail);
  return doc;
}

// Reads from the descriptor's current position to the end. The size is only a starting guess, so a
// wrong or missing one costs extra reads or memory, not data.
Result<std::string> read_fd_bytes(int fd, std::optional<std::size_t> size_hint) {
  if (!size_hint) {
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
      size_hint = static_cast<std::size_t>(st.st_size);
  }
  // Straight into the string: one byte past the expected size finds the end (or a file that grew).
  std::string bytes(size_hint.value_or(0) + 1, '\0');
  // With a size of 100 the buffer has 101 bytes: the first read can bring 100, the next asks for
  // one more and gets 0, the end. Without a size it starts at one byte and doubles.
  std::size_t have = 0;
  for (;;) {
    if (have == bytes.size()) bytes.resize(bytes.size() * 2);
    const ssize_t n = ::read(fd, bytes.data() + have, bytes.size() - have);
    // A read interrupted by a signal has delivered nothing and is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(platform::os_error(errno));
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  // Cuts off the unused zero bytes behind the data.
  bytes.resize(have);
  return bytes;
}

Result<std::string> read_file_bytes(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(platform::os_error(errno));
  // The result, error text included, is complete before close runs, so close cannot disturb the
  // errno it was built from.
  auto bytes = read_fd_bytes(fd);
  ::close(fd);
  return bytes;
}

Result<std::string> read_utf8_file(const fs::path& path) {
  auto bytes = read_file_bytes(path);
  if (!bytes) return bytes;
  if (!unicode::is_valid_utf8(*bytes)) return fail("stream did not contain valid UTF-8");
  return bytes;
}

Status validate_skill_folder(const fs::path& folder) {
  // The parsed document is thrown away; only success or the error matters to the caller.
  const fs::path file = folder / "SKILL.md";
  auto text = read_utf8_file(file);
  if (!text) return fail(text.error().context("read SKILL.md '" + file.string() + "'"));
  auto doc = parse_skill_frontmatter(*text);
  if (!doc) return fail(doc.error());
  return {};
}

}  // namespace tarvo::plugin::skill
