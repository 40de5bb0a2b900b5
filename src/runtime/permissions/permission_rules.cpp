#include "runtime/permissions/permission_rules.h"

#include <cctype>

namespace tarvo::runtime::permissions {

std::string_view rule_source_log_name(RuleSource source) {
  switch (source) {
    case RuleSource::Session:
      return "Session";
    case RuleSource::Workspace:
      return "Workspace";
    case RuleSource::User:
      return "User";
  }
  return "Session";
}

void add_permission_rule(PermissionRuleSet& set, PermissionRule rule) {
  if (rule.scope.kind == PermissionScopeKind::Scope)
    set.legacy[rule.tool_name + ":" + rule.scope.value] = rule.decision;
  for (auto& existing : set.rules) {
    if (existing.tool_name == rule.tool_name && existing.scope == rule.scope) {
      existing = std::move(rule);
      return;
    }
  }
  set.rules.push_back(std::move(rule));
}

bool path_glob_match(std::string_view pattern, std::string_view text) {
  // Tokens: "**" (any run), "*" (any run without "/"), or one literal byte.
  enum class Tok : std::uint8_t { Any, Segment, Byte };
  std::vector<std::pair<Tok, char>> toks;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '*' && i + 1 < pattern.size() && pattern[i + 1] == '*') {
      toks.emplace_back(Tok::Any, '\0');
      ++i;
    } else if (pattern[i] == '*') {
      toks.emplace_back(Tok::Segment, '\0');
    } else {
      toks.emplace_back(Tok::Byte, pattern[i]);
    }
  }
  // next[j]: whether the tokens from k on match text[j..]; computed from the last token backwards.
  const std::size_t n = text.size();
  std::vector<char> next(n + 1, 0), cur(n + 1, 0);
  next[n] = 1;
  for (std::size_t k = toks.size(); k-- > 0;) {
    const auto [tok, byte] = toks[k];
    cur[n] = tok == Tok::Byte ? 0 : next[n];
    for (std::size_t j = n; j-- > 0;) {
      switch (tok) {
        case Tok::Byte:
          cur[j] = text[j] == byte && next[j + 1];
          break;
        case Tok::Any:
          cur[j] = next[j] || cur[j + 1];
          break;
        case Tok::Segment:
          cur[j] = next[j] || (text[j] != '/' && cur[j + 1]);
          break;
      }
    }
    std::swap(next, cur);
  }
  return next[0] != 0;
}

namespace {

// The components of a working-directory path: "/" and "\" split, empty and "." parts dropped, a drive
// letter upper-cased; a leading separator is kept as its own component so "/a" and "a" differ.
std::vector<std::string> dir_components(const std::filesystem::path& p) {
  const std::string text = p.string();
  std::vector<std::string> parts;
  if (!text.empty() && (text[0] == '/' || text[0] == '\\')) parts.emplace_back("/");
  std::string part;
  auto flush = [&] {
    if (!part.empty() && part != ".") parts.push_back(part);
    part.clear();
  };
  for (char c : text) {
    if (c == '/' || c == '\\')
      flush();
    else
      part.push_back(c);
  }
  flush();
  for (auto& c : parts) {
    if (c.size() == 2 && c[1] == ':' && std::isalpha(static_cast<unsigned char>(c[0])))
      c[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(c[0])));
  }
  return parts;
}

}  // namespace

bool same_working_dir(const std::filesystem::path& a, const std::filesystem::path& b) {
  return dir_components(a) == dir_components(b);
}

}  // namespace tarvo::runtime::permissions
