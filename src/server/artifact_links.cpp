#include "server/artifact_links.h"

#include <nlohmann/json.hpp>

namespace tarvo::server {

namespace fs = std::filesystem;

namespace {

// The canonical form as far as the path exists; a moved-away file is judged by where it would lie.
fs::path comparable(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(path, ec);
  if (ec) return path.lexically_normal();
  return out;
}

bool names_file(const std::string& target, const fs::path& old_file,
                const std::vector<fs::path>& roots) {
  if (target.empty()) return false;
  const fs::path t(target);
  if (t.is_absolute()) return comparable(t) == old_file;
  for (const auto& root : roots)
    if (comparable(root / t) == old_file) return true;
  return false;
}

// Where the target of a link that opens at `open` (just after "](") ends, and whether it is in angle
// brackets; npos when the link is not closed.
struct TargetSpan {
  std::size_t begin = 0;
  std::size_t end = std::string::npos;
  bool angle = false;
};

TargetSpan find_target(const std::string& text, std::size_t open) {
  TargetSpan span;
  if (open < text.size() && text[open] == '<') {
    const std::size_t close = text.find('>', open + 1);
    if (close == std::string::npos) return span;
    span.begin = open + 1;
    span.end = close;
    span.angle = true;
    return span;
  }
  int depth = 0;
  std::size_t i = open;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n') break;
    if (c == '(') ++depth;
    if (c == ')') {
      if (depth == 0) break;
      --depth;
    }
  }
  if (i >= text.size()) return span;
  span.begin = open;
  span.end = i;
  return span;
}

std::string link_form(const std::string& path, bool angle) {
  const bool needs_angle = angle || path.find_first_of(" \t()<>") != std::string::npos;
  return needs_angle ? "<" + path + ">" : path;
}

}  // namespace

bool rewrite_message_artifact_links(nlohmann::json& content, const fs::path& old_path, const fs::path& new_path,
                                    const std::vector<fs::path>& link_roots) {
  if (!content.is_object()) return false;
  auto it = content.find("text");
  if (it == content.end() || !it->is_string()) return false;
  const std::string& text = it->get_ref<const std::string&>();
  const fs::path old_file = comparable(old_path);
  const std::string replacement = new_path.string();

  std::string out;
  out.reserve(text.size());
  bool changed = false;
  std::size_t pos = 0;
  while (true) {
    const std::size_t mark = text.find("](", pos);
    if (mark == std::string::npos) break;
    const TargetSpan span = find_target(text, mark + 2);
    if (span.end == std::string::npos) break;
    const std::string target = text.substr(span.begin, span.end - span.begin);
    const std::size_t whole_begin = span.angle ? span.begin - 1 : span.begin;
    const std::size_t whole_end = span.angle ? span.end + 1 : span.end;
    out.append(text, pos, whole_begin - pos);
    if (names_file(target, old_file, link_roots)) {
      out += link_form(replacement, span.angle);
      changed = true;
    } else {
      out.append(text, whole_begin, whole_end - whole_begin);
    }
    pos = whole_end;
  }
  if (!changed) return false;
  out.append(text, pos, std::string::npos);
  *it = std::move(out);
  return true;
}

}  // namespace tarvo::server
