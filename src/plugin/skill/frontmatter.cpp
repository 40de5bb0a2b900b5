#include "plugin/skill/frontmatter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <array>
#include <set>
#include <sstream>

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

[[noreturn]] void refuse(std::string message) { throw DecodeError{std::move(message)}; }

std::string kind_of(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Sequence:
      return "sequence";
    case YAML::NodeType::Map:
      return "map";
    case YAML::NodeType::Null:
      return "unit value";
    default:
      return "string \"" + n.Scalar() + "\"";
  }
}

bool plain(const YAML::Node& n) { return n.Tag() == "?"; }

bool is_bool_word(std::string_view s) { return is_yaml_bool_word(s); }
bool is_number_word(std::string_view s) { return is_yaml_number_word(s); }

// A YAML null written out (~, null, Null, NULL) rather than left empty. yaml-cpp reports both as one
// node kind, so the source text at the value's mark tells them apart.
bool explicit_null(std::string_view source, const YAML::Node& key, const YAML::Node& value) {
  const auto mark = value.Mark();
  const auto key_mark = key.Mark();
  if (mark.pos < 0 || static_cast<std::size_t>(mark.pos) >= source.size()) return false;
  if (mark.line != key_mark.line && mark.column <= key_mark.column) return false;
  std::string_view at = source.substr(static_cast<std::size_t>(mark.pos));
  for (std::string_view w : {"~", "null", "Null", "NULL"}) {
    if (!at.starts_with(w)) continue;
    if (at.size() == w.size()) return true;
    const char next = at[w.size()];
    if (next == ' ' || next == '\t' || next == '\r' || next == '\n' || next == '#' || next == ',' ||
        next == ']' || next == '}')
      return true;
  }
  return false;
}

std::string text_of(const YAML::Node& n, std::string_view key) {
  if (n.IsNull()) return {};
  if (!n.IsScalar())
    refuse("invalid type: " + kind_of(n) + ", expected a string for key `" + std::string(key) + "`");
  return n.Scalar();
}

std::optional<std::string> optional_text(const YAML::Node& n, std::string_view key) {
  if (n.IsNull()) return std::nullopt;
  return text_of(n, key);
}

bool boolean(const YAML::Node& n, std::string_view key) {
  if (n.IsScalar() && plain(n) && is_bool_word(n.Scalar()))
    return n.Scalar()[0] == 't' || n.Scalar()[0] == 'T';
  refuse("invalid type: " + kind_of(n) + ", expected a boolean for key `" + std::string(key) + "`");
}

// A YAML string: a scalar that is quoted, a block, or plain without reading as a number or a boolean.
bool is_yaml_string(const YAML::Node& n) {
  if (!n.IsScalar()) return false;
  if (!plain(n)) return true;
  return !is_bool_word(n.Scalar()) && !is_number_word(n.Scalar());
}

std::vector<std::string> string_or_vec(const YAML::Node& n) {
  constexpr const char* kNoVariant = "data did not match any variant of untagged enum StringOrVec";
  if (n.IsNull()) return {};
  if (n.IsSequence()) {
    std::vector<std::string> out;
    for (const auto& item : n) {
      if (!is_yaml_string(item)) refuse(kNoVariant);
      out.push_back(item.Scalar());
    }
    return out;
  }
  if (!is_yaml_string(n)) refuse(kNoVariant);
  auto words = split_shell_words(n.Scalar());
  if (!words) refuse(words.error().message());
  return std::move(*words);
}

std::vector<std::string> text_list(std::string_view source, const YAML::Node& key, const YAML::Node& n) {
  if (n.IsNull() && !explicit_null(source, key, n)) return {};
  if (!n.IsSequence()) refuse("invalid type: " + kind_of(n) + ", expected a sequence for key `paths`");
  std::vector<std::string> out;
  for (const auto& item : n) {
    if (!item.IsScalar()) refuse("invalid type: " + kind_of(item) + ", expected a string in `paths`");
    out.push_back(item.Scalar());
  }
  return out;
}

// A mapping, or an empty plain value standing for one.
bool mapping_or_empty(std::string_view source, const YAML::Node& key, const YAML::Node& n,
                      std::string_view what) {
  if (n.IsMap()) return true;
  if (n.IsNull() && !explicit_null(source, key, n)) return false;
  refuse("invalid type: " + kind_of(n) + ", expected a map for key `" + std::string(what) + "`");
}

// Keys of one mapping, each field taken once even when it has two spellings.
class FieldSet {
 public:
  void take(const std::string& field) {
    if (!seen_.insert(field).second) refuse("duplicate field `" + field + "`");
  }

 private:
  std::set<std::string> seen_;
};

nlohmann::json untyped(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Sequence: {
      nlohmann::json out = nlohmann::json::array();
      for (const auto& item : n) out.push_back(untyped(item));
      return out;
    }
    case YAML::NodeType::Map: {
      nlohmann::json out = nlohmann::json::object();
      for (const auto& kv : n)
        out[kv.first.IsScalar() ? kv.first.Scalar() : std::string()] = untyped(kv.second);
      return out;
    }
    case YAML::NodeType::Scalar:
      return n.Scalar();
    default:
      return nullptr;
  }
}

SkillDisplayI18nText display_text(std::string_view source, const YAML::Node& key, const YAML::Node& n) {
  SkillDisplayI18nText out;
  if (!mapping_or_empty(source, key, n, key.Scalar())) return out;
  FieldSet fields;
  for (const auto& kv : n) {
    const std::string k = kv.first.Scalar();
    if (k == "name" || k == "Name") {
      fields.take("name");
      out.name = optional_text(kv.second, k);
    } else if (k == "description" || k == "Description") {
      fields.take("description");
      out.description = optional_text(kv.second, k);
    }
  }
  return out;
}

SkillMetadata metadata(std::string_view source, const YAML::Node& key, const YAML::Node& n) {
  SkillMetadata out;
  if (!mapping_or_empty(source, key, n, "metadata")) return out;
  FieldSet fields;
  for (const auto& kv : n) {
    const std::string k = kv.first.Scalar();
    if (k == "label") {
      fields.take("label");
      out.label = optional_text(kv.second, k);
    } else if (k == "displayI18n" || k == "display_i18n") {
      fields.take("displayI18n");
      if (!mapping_or_empty(source, kv.first, kv.second, k)) continue;
      const YAML::Node entries = kv.second;
      for (const auto& entry : entries) {
        const std::string locale = entry.first.Scalar();
        if (out.display_i18n.count(locale)) refuse("duplicate entry with key \"" + locale + "\"");
        out.display_i18n[locale] = display_text(source, entry.first, entry.second);
      }
    }
  }
  return out;
}

SkillFrontmatter decode(std::string_view source, const YAML::Node& root) {
  if (!root.IsMap()) refuse("invalid type: " + kind_of(root) + ", expected struct SkillFrontmatter");
  SkillFrontmatter fm;
  FieldSet fields;
  bool has_name = false, has_description = false;
  // yaml-cpp's iterators hand out pairs by value: a reference into `it->second` would dangle, so every
  // loop binds its pair for the body.
  for (const auto& kv : root) {
    if (!kv.first.IsScalar()) continue;
    const std::string k = kv.first.Scalar();
    const YAML::Node v = kv.second;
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
      take(), fm.paths = text_list(source, kv.first, v);
    else if (k == "hooks")
      take(), fm.hooks = untyped(v);
    else if (k == "shell")
      take(), fm.shell = optional_text(v, k);
    else if (k == "category")
      take(), fm.category = optional_text(v, k);
    else if (k == "metadata")
      take(), fm.metadata = metadata(source, kv.first, v);
  }
  if (!has_name) refuse("missing field `name`");
  if (!has_description) refuse("missing field `description`");
  return fm;
}

}  // namespace

namespace {

// Counts the documents of a YAML stream, stopping at two. yaml-cpp 0.7's LoadAll loops for ever, allocating,
// on a stray flow token such as a leading ",": the parser reports a document without consuming the token, so
// every further call reports another. A front matter that does that reads as two documents and is refused.
class DocumentCounter final : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

std::size_t count_documents(const std::string& yaml) {
  std::istringstream in(yaml);
  YAML::Parser parser(in);
  DocumentCounter counter;
  std::size_t n = 0;
  while (n < 2 && parser.HandleNextDocument(counter)) ++n;
  return n;
}

}  // namespace

Result<ParsedSkillDocument> parse_skill_frontmatter(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  if (text.size() <= 3) return fail("SKILL.md missing YAML frontmatter");
  std::string_view rest;
  if (text.starts_with("---\n"))
    rest = text.substr(4);
  else if (text.starts_with("---\r\n"))
    rest = text.substr(5);
  else
    return fail("SKILL.md missing YAML frontmatter");
  const std::size_t close = rest.find("\n---");
  if (close == std::string_view::npos) return fail("SKILL.md frontmatter is not closed with ---");
  const std::string yaml(rest.substr(0, close));
  std::string_view tail = rest.substr(close + 4);
  if (tail.starts_with("\r\n"))
    tail.remove_prefix(2);
  else if (tail.starts_with("\n"))
    tail.remove_prefix(1);

  constexpr std::string_view kPrefix = "Failed to parse SKILL.md YAML frontmatter: ";
  ParsedSkillDocument doc;
  try {
    const std::size_t documents = count_documents(yaml);
    if (documents == 0) refuse("EOF while parsing a value");
    if (documents > 1)
      refuse("deserializing from YAML containing more than one document is not supported");
    doc.frontmatter = decode(yaml, YAML::Load(yaml));
  } catch (const DecodeError& e) {
    return fail(std::string(kPrefix) + e.message);
  } catch (const std::exception& e) {
    return fail(std::string(kPrefix) + e.what());
  }
  if (unicode::trim(doc.frontmatter.name).empty())
    return fail("SKILL.md frontmatter field 'name' is required");
  if (unicode::trim(doc.frontmatter.description).empty())
    return fail("SKILL.md frontmatter field 'description' is required");
  doc.body = std::string(tail);
  return doc;
}

Result<std::string> read_file_bytes(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(platform::os_error(errno));
  std::string bytes;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    bytes.reserve(static_cast<std::size_t>(st.st_size) + 1);
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int code = errno;
      ::close(fd);
      return fail(platform::os_error(code));
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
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
  const fs::path file = folder / "SKILL.md";
  auto text = read_utf8_file(file);
  if (!text) return fail(text.error().context("read SKILL.md '" + file.string() + "'"));
  auto doc = parse_skill_frontmatter(*text);
  if (!doc) return fail(doc.error());
  return {};
}

}  // namespace tarvo::plugin::skill
