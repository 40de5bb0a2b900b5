/*
 * Turns a Markdown agent file into an AgentDefinition: the text is split at two fence lines, the
 * YAML between them is decoded and the rest becomes the system prompt. The checks run in a fixed
 * order and return at the first failure, so a definition comes back only when all have passed. No
 * state is kept between calls.
 */
#include "runtime/agent/agent_definition.h"

#include "common/json_record.h"
#include "common/unicode.h"
#include "plugin/skill/frontmatter.h"
#include "plugin/skill/yaml_json.h"

namespace tarvo::runtime::agent {

namespace {

std::string trimmed(std::string_view text) { return std::string(unicode::trim(text)); }

// The lines of a text as "\n" and "\r\n" end them; a final line end adds no empty line.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The views point into `text` and are valid only while its buffer lives; "a\r\nb\n" gives "a"
  // and "b".
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// White space may follow the dashes but not precede them, so an indented "---" within the YAML
// does not close it.
bool is_fence(std::string_view line) { return unicode::trim_end(line) == "---"; }

// Joins the half-open range [from, to) with LF, so CRLF input comes out as LF; an empty range, as
// after a closing fence on the last line, gives "".
std::string join(const std::vector<std::string_view>& lines, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) out.push_back('\n');
    out.append(lines[i]);
  }
  return out;
}

}  // namespace

std::string_view agent_permission_mode_text(AgentPermissionMode mode) {
  return mode == AgentPermissionMode::auto_deny ? "auto_deny" : "bubble";
}

Result<AgentDefinition> parse_agent_text(std::string_view text, const std::filesystem::path& path) {
  const std::string shown = path.string();
  const auto missing = [&] { return fail("missing YAML frontmatter in " + shown); };
  if (text.size() <= 3) return missing();
  const auto lines = split_lines(text);
  // The opening line is "---" itself: a byte-order mark or text after the dashes is no fence.
  if (lines.empty() || !is_fence(lines[0])) return missing();
  // Starts past the opening fence and stops at the next one, so later "---" lines stay in the
  // prompt body.
  std::size_t close = 1;
  while (close < lines.size() && !is_fence(lines[close])) ++close;
  if (close >= lines.size()) return missing();
  const std::string yaml = trimmed(join(lines, 1, close));
  if (yaml.empty()) return missing();
  const std::string body = join(lines, close + 1, lines.size());

  AgentFrontmatter fm;
  {
    const std::string context = "parse frontmatter " + shown;
    auto value = plugin::skill::yaml_to_typed_json(yaml);
    if (!value) return fail(value.error().context(context));
    auto decoded = tarvo::decode<AgentFrontmatter>(*value);
    if (!decoded) return fail(decoded.error().context(context));
    fm = std::move(*decoded);
  }

  AgentDefinition def;
  def.name = trimmed(fm.name);
  if (def.name.empty()) return fail("empty `name` in " + shown);
  def.description = trimmed(fm.description);
  if (def.description.empty()) return fail("empty `description` in " + shown);
  def.system_prompt = trimmed(body);
  if (def.system_prompt.empty())
    return fail("empty system prompt body in " + shown + ". (markdown body after frontmatter is required)");
  // Runs before the lists are copied below, so no trimmed name there can be empty.
  for (const auto* list : {&fm.allowed_tools, &fm.disallowed_tools}) {
    for (const auto& tool : *list)
      if (unicode::trim(tool).empty())
        return fail("blank tool name in allowed_tools/disallowed_tools of " + shown);
  }
  // Compared without trimming or case folding: "Bubble" is refused.
  if (fm.permission_mode == "auto_deny")
    def.permission_mode = AgentPermissionMode::auto_deny;
  else if (fm.permission_mode == "bubble")
    def.permission_mode = AgentPermissionMode::bubble;
  else
    return fail("unknown permission_mode '" + fm.permission_mode + "' in " + shown +
                " (valid: bubble | auto_deny)");
  // A blank model counts as none given and leaves `def.model` unset.
  if (fm.model) {
    std::string model = trimmed(*fm.model);
    if (!model.empty()) def.model = std::move(model);
  }
  for (const auto& tool : fm.allowed_tools) def.allowed_tools.push_back(trimmed(tool));
  for (const auto& tool : fm.disallowed_tools) def.disallowed_tools.push_back(trimmed(tool));
  def.max_iterations = fm.max_iterations;
  def.background_default = fm.background_default;
  def.user_defined = true;
  return def;
}

Result<AgentDefinition> parse_agent_file(const std::filesystem::path& path) {
  auto text = plugin::skill::read_utf8_file(path);
  if (!text) return fail(text.error().context("read " + path.string()));
  // The definition owns its strings, so none of them points into `text` after the return.
  return parse_agent_text(*text, path);
}

}  // namespace tarvo::runtime::agent
