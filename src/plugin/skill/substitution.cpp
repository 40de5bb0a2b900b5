#include "plugin/skill/substitution.h"

#include <cstdlib>

#include "common/unicode.h"
#include "plugin/skill/shell_words.h"

namespace tarvo::plugin::skill {

namespace fs = std::filesystem;

namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  std::string out;
  std::size_t start = 0;
  for (std::size_t at; (at = text.find(from, start)) != std::string::npos; start = at + from.size()) {
    out.append(text, start, at - start);
    out.append(to);
  }
  if (start == 0) return;
  out.append(text, start, std::string::npos);
  text = std::move(out);
}

// Folders compared as paths, so "/opt/node/bin/" and "/opt/node//bin" are one.
std::string folder_key(const fs::path& folder) {
  std::string s = folder.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

std::vector<std::string> split_skill_arguments(const std::string& arguments) {
  auto words = split_shell_words(arguments);
  if (words) return std::move(*words);
  return split_white_space(arguments);
}

std::string substitute_skill_body(const std::string& body, const SkillSubstitutionContext& context) {
  const std::vector<std::string> positional = split_skill_arguments(context.arguments);
  auto arg = [&](std::size_t i) -> std::string_view {
    return i < positional.size() ? std::string_view(positional[i]) : std::string_view();
  };
  std::string text = body;
  replace_all(text, "${TARVO_SKILL_DIR}", unicode::to_valid_utf8_lossy(context.skill_dir.string()));
  replace_all(text, "${TARVO_SESSION_ID}", context.session_id);
  for (std::size_t i = 0; i <= 8; ++i) replace_all(text, "$ARGUMENTS[" + std::to_string(i) + "]", arg(i));
  replace_all(text, "$ARGUMENTS", context.arguments);
  for (std::size_t n = 1; n <= 9; ++n) replace_all(text, "$" + std::to_string(n), arg(n - 1));
  for (std::size_t j = 0; j < context.argument_names.size(); ++j)
    if (j < positional.size()) replace_all(text, "$" + context.argument_names[j], positional[j]);
  if (!unicode::trim(context.arguments).empty() && body.find("$ARGUMENTS") == std::string::npos)
    text += "\n\nARGUMENTS: " + context.arguments;
  return text;
}

SkillCommandEnv build_skill_command_env(const ManagedRuntimeFolders& runtimes,
                                        const std::optional<std::string>& base_path) {
  std::vector<std::string> entries, seen;
  auto add = [&](const fs::path& folder) {
    if (folder.empty()) return;
    std::string key = folder_key(folder);
    for (const auto& s : seen)
      if (s == key) return;
    seen.push_back(std::move(key));
    entries.push_back(folder.string());
  };
  for (const auto& folder : runtimes.program_folders) add(folder);
  if (base_path) {
    std::size_t start = 0;
    while (start <= base_path->size()) {
      const std::size_t colon = base_path->find(':', start);
      add(fs::path(base_path->substr(start, colon == std::string::npos ? std::string::npos : colon - start)));
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
  }
  std::string path;
  for (const auto& e : entries) {
    if (!path.empty()) path += ':';
    path += e;
  }
  fs::path prefix =
      runtimes.node_modules.has_parent_path() ? runtimes.node_modules.parent_path() : runtimes.node_modules;
  if (prefix.filename() == "lib" && prefix.has_parent_path()) prefix = prefix.parent_path();
  return {{"PATH", path},
          {"NODE_PATH", runtimes.node_modules.string()},
          {"npm_config_prefix", prefix.string()},
          {"npm_config_cache", (prefix / ".npm-cache").string()}};
}

Result<SkillCommandEnv> skill_command_env(const SkillRuntimeResolver& resolver) {
  auto runtimes = resolver.resolve_managed_runtimes();
  if (!runtimes) return fail(runtimes.error());
  const char* path = std::getenv("PATH");
  return build_skill_command_env(*runtimes, path ? std::optional<std::string>(path) : std::nullopt);
}

}  // namespace tarvo::plugin::skill
