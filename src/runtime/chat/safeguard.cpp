#include "runtime/chat/safeguard.h"

#include <algorithm>
#include <array>
#include <string>

#include <re2/re2.h>

#include "common/unicode.h"

namespace tarvo::runtime::chat {
namespace {

constexpr std::array<std::string_view, 25> kTriggerPhrases = {
    "create",         "write",   "update",        "modify",    "save",    "generate",    "output",
    "export",         "produce", "status report", "report to", "file in", "file called", "file named",
    "workspace root", "创建",    "新建",          "写入",      "保存",    "生成",        "输出",
    "导出",           "报告",    "文件",          "产物"};

constexpr std::array<std::string_view, 34> kOutputVerbs = {
    "create",         "write",         "update",         "modify",        "append",         "save",
    "generate",       "output",        "export",         "produce",       "deliver",        "implement",
    "implementation", "target file",   "target files",   "required file", "required files", "output a",
    "output an",      "visualization", "validated json", "report to",     "file called",    "file named",
    "as a",           "to file",       "log ",           "创建",          "新建",           "写入",
    "保存",           "生成",          "输出",           "导出"};

constexpr std::array<std::string_view, 27> kInputPhrases = {"from ",
                                                            "using ",
                                                            "based on ",
                                                            "read ",
                                                            "load ",
                                                            "source ",
                                                            "input ",
                                                            "input file",
                                                            "input files",
                                                            "credential in ",
                                                            "hardcoded credential in ",
                                                            "located at ",
                                                            "located in ",
                                                            "saved under ",
                                                            "stored under ",
                                                            "provided in ",
                                                            "provided under ",
                                                            "available in ",
                                                            "testing code located at ",
                                                            "test code located at ",
                                                            "从",
                                                            "读取",
                                                            "基于",
                                                            "来源",
                                                            "位于",
                                                            "保存在",
                                                            "存放在"};

constexpr std::array<std::string_view, 16> kDoNotModifyPhrases = {
    "do not modify", "do not revise", "cannot modify", "cannot revise", "can not modify", "can not revise",
    "don't modify",  "don't revise",  "do not edit",   "cannot edit",   "can not edit",   "不要修改",
    "不能修改",      "不要改",        "不得修改",      "禁止修改"};

constexpr std::array<std::string_view, 15> kLocationPhrasesAfter = {" are saved under ",
                                                                    " is saved under ",
                                                                    " are stored under ",
                                                                    " is stored under ",
                                                                    " are located under ",
                                                                    " is located under ",
                                                                    " are located in ",
                                                                    " is located in ",
                                                                    " are provided in ",
                                                                    " is provided in ",
                                                                    " are available in ",
                                                                    " is available in ",
                                                                    " 保存在",
                                                                    " 存放在",
                                                                    " 位于"};

constexpr std::array<std::string_view, 3> kWorkspaceRootPhrases = {"workspace root", "工作区根", "根目录"};

// Multi-byte terminators; "." is judged by what follows it.
constexpr std::array<std::string_view, 7> kOtherTerminators = {"!", "?", ";", "。", "！", "？", "；"};

constexpr std::array<std::string_view, 46> kBareExtensions = {
    "md",  "markdown", "txt", "json",     "jsonl", "csv",  "tsv",  "yaml", "yml",  "toml",  "py",   "js",
    "ts",  "tsx",      "jsx", "rs",       "go",    "java", "kt",   "sh",   "bash", "ps1",   "sql",  "html",
    "htm", "css",      "xml", "pdf",      "docx",  "xlsx", "pptx", "png",  "jpg",  "jpeg",  "webp", "gif",
    "svg", "dot",      "env", "template", "npz",   "npy",  "pt",   "pth",  "pkl",  "pickle"};

constexpr std::size_t kSentenceWindowBytes = 96;
constexpr std::size_t kNearWindowBytes = 24;
constexpr std::size_t kAfterWindowBytes = 96;
constexpr std::size_t kMaxMentionBytes = 181;

template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& phrases) {
  return std::any_of(phrases.begin(), phrases.end(),
                     [&](std::string_view p) { return text.find(p) != std::string_view::npos; });
}

// Largest position of the last occurrence of any phrase.
template <std::size_t N>
std::optional<std::size_t> last_occurrence(std::string_view text,
                                           const std::array<std::string_view, N>& phrases) {
  std::optional<std::size_t> best;
  for (std::string_view p : phrases) {
    const std::size_t at = text.rfind(p);
    if (at != std::string_view::npos && (!best || at > *best)) best = at;
  }
  return best;
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }
bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

std::size_t floor_boundary(std::string_view text, std::size_t i) {
  i = std::min(i, text.size());
  while (i > 0 && i < text.size() && is_continuation(text[i])) --i;
  return i;
}
std::size_t ceil_boundary(std::string_view text, std::size_t i) {
  i = std::min(i, text.size());
  while (i < text.size() && is_continuation(text[i])) ++i;
  return i;
}

// Start of the sentence that holds `start`: after the last terminator between `floor` and `start`.
std::size_t sentence_start(std::string_view text, std::size_t floor, std::size_t start) {
  std::size_t begin = floor;
  for (std::size_t pos = floor; pos < start;) {
    if (text[pos] == '.') {
      const bool counts = pos + 1 == start || !is_ascii_alnum(text[pos + 1]);
      if (counts) begin = pos + 1;
      ++pos;
      continue;
    }
    bool matched = false;
    for (std::string_view t : kOtherTerminators) {
      if (text.substr(pos, t.size()) == t && pos + t.size() <= start) {
        begin = pos + t.size();
        pos += t.size();
        matched = true;
        break;
      }
    }
    if (!matched) ++pos;
  }
  return begin;
}

const RE2& code_span_pattern() {
  static const RE2 pattern("`([^`\\r\\n]{1,180})`");
  return pattern;
}

// Longest extension first, so "jsonl" wins over "json" and "tsx" over "ts".
std::string bare_file_pattern_text() {
  std::vector<std::string_view> exts(kBareExtensions.begin(), kBareExtensions.end());
  std::stable_sort(exts.begin(), exts.end(),
                   [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
  std::string alternatives;
  for (std::string_view e : exts) {
    if (!alternatives.empty()) alternatives += '|';
    alternatives += e;
  }
  return "([A-Za-z0-9_.\\-]+(?:[/\\\\][A-Za-z0-9_.\\-]+)*\\.(?i:" + alternatives + "))";
}

const RE2& bare_file_pattern() {
  static const RE2 pattern(bare_file_pattern_text());
  return pattern;
}

// Characters stripped from both ends of a candidate, after white space.
constexpr std::array<std::string_view, 18> kStripChars = {"\"", "'", "(", ")", ",", ":",  ";",  "<",  ">",
                                                          "[",  "]", "`", "{", "}", "。", "，", "：", "；"};

std::string_view strip_chars(std::string_view text) {
  for (bool changed = true; changed && !text.empty();) {
    changed = false;
    for (std::string_view c : kStripChars) {
      if (text.size() >= c.size() && text.substr(0, c.size()) == c) {
        text.remove_prefix(c.size());
        changed = true;
      }
      if (text.size() >= c.size() && text.substr(text.size() - c.size()) == c) {
        text.remove_suffix(c.size());
        changed = true;
      }
    }
  }
  return text;
}

// The components of a "/"-separated relative path as Windows path rules read them: empty and "." parts
// (but a leading ".") fall away. Fails on a drive prefix, a root or "..".
std::optional<std::vector<std::string_view>> windows_relative_components(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z'))) {
    return std::nullopt;  // a drive prefix ("C:" or "C:/...")
  }
  if (!path.empty() && path[0] == '/') return std::nullopt;  // a root or a UNC prefix
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  bool first = true;
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(pos, slash - pos);
    if (part == "..") return std::nullopt;
    if (!part.empty() && (part != "." || first)) parts.push_back(part);
    first = false;
    pos = slash + 1;
  }
  return parts;
}

std::string_view last_component(std::string_view mention) {
  auto parts = windows_relative_components(mention);
  if (!parts || parts->empty() || parts->back() == ".") return {};
  return parts->back();
}

}  // namespace

bool is_output_file_mention(std::string_view message, std::size_t start, std::size_t end) {
  const std::string lower = unicode::to_lower(message);
  const std::string_view text = lower;
  start = floor_boundary(text, start);
  end = std::max(start, ceil_boundary(text, end));

  const std::size_t floor =
      floor_boundary(text, start >= kSentenceWindowBytes ? start - kSentenceWindowBytes : 0);
  const std::size_t sentence_begin = sentence_start(text, floor, start);
  const std::string_view sentence = text.substr(sentence_begin, start - sentence_begin);
  const std::size_t near_begin =
      floor_boundary(text, start >= kNearWindowBytes ? start - kNearWindowBytes : 0);
  const std::string_view near = text.substr(near_begin, start - near_begin);
  const std::size_t after_end = ceil_boundary(text, end + kAfterWindowBytes);
  const std::string_view after = text.substr(end, after_end - end);

  if (contains_any(near, kDoNotModifyPhrases) || contains_any(sentence, kDoNotModifyPhrases)) return false;
  if (contains_any(after, kLocationPhrasesAfter)) return false;

  const auto verb = last_occurrence(sentence, kOutputVerbs);
  const auto input = last_occurrence(sentence, kInputPhrases);
  // A tie counts as output: "saved under" begins where "save" does.
  if (input) return verb && *input <= *verb;
  if (verb) return true;
  return contains_any(after, kWorkspaceRootPhrases);
}

std::optional<std::string> normalize_file_mention(std::string_view candidate) {
  std::string text(strip_chars(unicode::trim(candidate)));
  std::replace(text.begin(), text.end(), '\\', '/');
  if (text.empty() || text.front() == '/' || text.back() == '/') return std::nullopt;
  if (text.find("://") != std::string::npos || text.find('\0') != std::string::npos) return std::nullopt;
  if (text.size() >= kMaxMentionBytes) return std::nullopt;
  auto parts = windows_relative_components(text);
  if (!parts || parts->empty()) return std::nullopt;
  const std::string_view name = parts->back();
  if (name == "." || name.find('.') == std::string_view::npos) return std::nullopt;
  return text;
}

std::set<std::string> path_mention_file_names(const std::vector<std::string>& mentions) {
  std::set<std::string> names;
  for (const std::string& m : mentions) {
    if (m.find('/') == std::string::npos) continue;
    const std::string_view name = last_component(m);
    if (!name.empty()) names.insert(unicode::to_valid_utf8_lossy(name));
  }
  return names;
}

bool keep_unshadowed_mention(const std::set<std::string>& path_file_names, std::string_view mention) {
  if (mention.find('/') != std::string_view::npos) return true;
  return path_file_names.count(std::string(mention)) == 0;
}

std::vector<std::string> collect_requested_output_files(std::string_view message) {
  const std::string lower = unicode::to_lower(message);
  if (!contains_any(std::string_view(lower), kTriggerPhrases)) return {};

  std::set<std::string> mentions;
  for (const RE2* pattern : {&code_span_pattern(), &bare_file_pattern()}) {
    re2::StringPiece input(message.data(), message.size());
    re2::StringPiece group;
    while (RE2::FindAndConsume(&input, *pattern, &group)) {
      const std::size_t start = static_cast<std::size_t>(group.data() - message.data());
      if (!is_output_file_mention(message, start, start + group.size())) continue;
      if (auto mention = normalize_file_mention(std::string_view(group.data(), group.size()))) {
        mentions.insert(std::move(*mention));
      }
    }
  }
  const std::vector<std::string> sorted(mentions.begin(), mentions.end());
  const std::set<std::string> names = path_mention_file_names(sorted);
  std::vector<std::string> out;
  for (const std::string& m : sorted) {
    if (keep_unshadowed_mention(names, m)) out.push_back(m);
  }
  return out;
}

}  // namespace tarvo::runtime::chat
