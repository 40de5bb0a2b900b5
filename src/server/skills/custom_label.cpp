/*
 * Renames one of the user's skills by rewriting the label in its SKILL.md. rename_custom_skill
 * checks the id, the label and the entries on disk, reads the text, passes it to
 * relabel_skill_document and writes what comes back. relabel_skill_document touches no files: it
 * cuts the YAML out from between the delimiters, edits the parsed tree, and splices the new YAML
 * between the untouched bytes. It then parses its own output, so a text that does not read back
 * with the new label never reaches the write.
 */
#include "server/skills/custom_label.h"

#include <sys/stat.h>

#include "common/unicode.h"
#include "plugin/skill/frontmatter.h"
#include "plugin/skill/identity.h"
#include "plugin/skill/yaml_json.h"
#include "plugin/skill/yaml_writer.h"
#include "storage/fs_atomic.h"

namespace tarvo::server::skills {
namespace {

namespace fs = std::filesystem;
using plugin::skill::YamlNode;

constexpr std::size_t kMaxLabelChars = 30;

bool is_text_key(const YamlNode& key, std::string_view name) {
  return key.kind == YamlNode::Kind::Scalar && key.text == name;
}

// Gives the first match when a key is repeated, and null when there is none. The pointer leads
// into map.entries, so adding an entry to that map may invalidate it.
YamlNode* find_entry(YamlNode& map, std::string_view key) {
  for (auto& [k, v] : map.entries)
    if (is_text_key(k, key)) return &v;
  return nullptr;
}

// lstat: a link is never followed, so a link to a skill folder counts as no skill.
std::optional<mode_t> entry_mode(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return st.st_mode;
}

}  // namespace

std::optional<std::string> custom_skill_label_refusal(std::string_view label) {
  if (label.empty()) return "技能名称不能为空";
  // Counts characters, not bytes: 30 Chinese characters pass although they take 90 bytes in UTF-8.
  if (unicode::scalar_count(label) > kMaxLabelChars) return "技能名称不能超过 30 个字符";
  for (std::size_t pos = 0; pos < label.size();)
    if (unicode::is_white_space(unicode::next_scalar(label, pos)))
      return "技能名称前后不能有空格，中间也不能有空格";
  return std::nullopt;
}

Result<std::string> relabel_skill_document(std::string_view text, const std::string& label) {
  // Only the verdict is used here; a document that is already broken is refused with its own
  // message, distinct from the one for a bad rewrite.
  if (auto parsed = plugin::skill::parse_skill_frontmatter(text); !parsed)
    return fail("SKILL.md 格式无效：" + parsed.error().message());
  std::size_t start = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  std::string_view line_end;
  std::size_t yaml_start = 0;
  if (text.substr(start).starts_with("---\r\n")) {
    line_end = "\r\n";
    yaml_start = start + 5;
  } else if (text.substr(start).starts_with("---\n")) {
    line_end = "\n";
    yaml_start = start + 4;
  } else {
    return fail("SKILL.md 格式无效：SKILL.md missing YAML frontmatter");
  }
  // `close` is the newline before the closing delimiter. In "---\nname: a\n---\nBody" yaml_start
  // is 4 and close is 11, so the YAML is "name: a" and the kept tail starts at 12.
  const std::size_t close = text.find("\n---", yaml_start);
  if (close == std::string_view::npos)
    return fail("SKILL.md 格式无效：SKILL.md frontmatter is not closed with ---");
  const std::string_view yaml = text.substr(yaml_start, close - yaml_start);

  auto root = plugin::skill::read_yaml_document(yaml, plugin::skill::YamlDocuments::One);
  if (!root) return fail("解析 SKILL.md 失败：" + root.error().message());
  if (!root->is_map()) return fail("SKILL.md frontmatter 必须是对象");
  YamlNode* metadata = find_entry(*root, "metadata");
  if (!metadata) {
    YamlNode empty;
    empty.kind = YamlNode::Kind::Map;
    root->entries.emplace_back(plugin::skill::yaml_string_node("metadata"), std::move(empty));
    // Taken after the append, because growing the entries may move them.
    metadata = &root->entries.back().second;
  }
  if (!metadata->is_map()) return fail("SKILL.md metadata 必须是对象");
  // The whole value node is replaced, so an old label of another kind, such as a list, is
  // overwritten too, and the key keeps its place.
  if (YamlNode* existing = find_entry(*metadata, "label"))
    *existing = plugin::skill::yaml_string_node(label);
  else
    metadata->entries.emplace_back(plugin::skill::yaml_string_node("label"),
                                   plugin::skill::yaml_string_node(label));

  auto written = plugin::skill::write_yaml_document(*root);
  if (!written) return fail("序列化 SKILL.md 失败：" + written.error().message());
  std::string& new_yaml = *written;
  // The opening delimiter is copied from the old text and one line end is added below, so the
  // writer's own marker and final newlines would appear twice.
  if (new_yaml.starts_with("---\n")) new_yaml.erase(0, 4);
  while (!new_yaml.empty() && (new_yaml.back() == '\n' || new_yaml.back() == '\r')) new_yaml.pop_back();
  if (line_end == "\r\n") {
    std::string crlf;
    crlf.reserve(new_yaml.size() + 16);
    for (char c : new_yaml) {
      if (c == '\n') crlf += '\r';
      crlf += c;
    }
    new_yaml = std::move(crlf);
  }

  std::string out;
  out.reserve(text.size() + label.size() + 32);
  out.append(text.substr(0, yaml_start));
  out += new_yaml;
  // With CRLF the "\r" before the closing line was part of the old YAML and is not in the tail, so
  // the full line end is put back here.
  out.append(line_end);
  out.append(text.substr(close + 1));  // from the closing "---" to the end

  auto reread = plugin::skill::parse_skill_frontmatter(out);
  if (!reread) return fail("更新后的 SKILL.md 格式无效：" + reread.error().message());
  // A label missing after the rewrite compares unequal as well, so it is also refused.
  if (reread->frontmatter.metadata.label != label) return fail("技能名称写入失败");
  return out;
}

Result<std::string> rename_custom_skill(const fs::path& skills_dir, const std::string& skill_id,
                                        const std::string& label) {
  // Must come before the join below, since the id becomes a path component.
  if (!plugin::skill::is_valid_skill_dir_name(skill_id)) return fail("无效的技能 ID");
  if (auto refusal = custom_skill_label_refusal(label)) return fail(std::move(*refusal));
  const fs::path folder = skills_dir / skill_id;
  if (auto mode = entry_mode(folder); !mode || !S_ISDIR(*mode)) return fail("未找到技能：" + skill_id);
  const fs::path file = folder / "SKILL.md";
  if (auto mode = entry_mode(file); !mode || !S_ISREG(*mode)) return fail("技能缺少 SKILL.md：" + skill_id);
  auto text = plugin::skill::read_utf8_file(file);
  if (!text) return fail("读取 SKILL.md 失败：" + text.error().full_text());
  auto rewritten = relabel_skill_document(*text, label);
  if (!rewritten) return fail(rewritten.error());
  if (auto written = storage::write_atomic(file, *rewritten); !written)
    return fail("写入 SKILL.md 失败：" + written.error().full_text());
  return label;
}

}  // namespace tarvo::server::skills
