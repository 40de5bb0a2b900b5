/*
 * Finds which files an answer refers to and appends a marker line for each that has none yet. The
 * user's message is tested first; unless it asks for a file, the answer goes back unchanged.
 * Touched paths, existing markers, code spans and link targets then pass through
 * resolve_artifact_target(), whose canonical paths make duplicates comparable. The linked set,
 * filled from the existing markers before the other candidates, keeps a file from being marked
 * twice.
 */
#include "runtime/chat/artifact_delivery.h"

#include <algorithm>
#include <string>

#include <re2/re2.h>

#include "common/markdown_links.h"
#include "common/unicode.h"
#include "platform/file_times.h"
#include "platform/files.h"
#include "runtime/chat/keyword_match.h"

namespace tarvo::runtime::chat {
namespace fs = std::filesystem;
namespace {

// One of these is enough by itself. Entries in the lists must be lower case, because the message
// is lowered before the comparison.
const std::vector<std::string_view> kDirectPhrases = {
    "输出到",       "输出文件",  "生成文件",    "生成以下",        "生成一份",       "生成一套",
    "创建文件",     "保存到",    "保存为",      "保存成",          "导出",           "产物",
    "交付文件",     "output to", "output file", "generate a file", "generate files", "create a file",
    "create files", "save to",   "save as",     "export",          "deliverable",    "artifact"};
const std::vector<std::string_view> kProducingVerbs = {"生成",   "创建", "制作",     "输出",   "导出",
                                                       "保存",   "交付", "generate", "create", "produce",
                                                       "export", "save", "deliver",  "output"};
const std::vector<std::string_view> kFileWords = {"文件", "file", "files"};
const std::vector<std::string_view> kDocumentKinds = {
    "文档",   "报告",     "报表",    "表格",        "清单",     "方案",         "幻灯片",   "演示文稿",
    "压缩包", "图片",     "网页",    "页面",        "文本",     "html",         "markdown", "csv",
    "json",   "txt",      "png",     "jpg",         "jpeg",     "gif",          "webp",     "bmp",
    "svg",    "pdf",      "ppt",     "pptx",        "word",     "excel",        "xlsx",     "xls",
    "docx",   "document", "report",  "spreadsheet", "workbook", "presentation", "slides",   "archive",
    "image",  "web page", "webpage", "text file"};
// These verbs count only beside a document kind, not beside a bare file word: "write a report"
// asks for a deliverable, "write a file" does not.
const std::vector<std::string_view> kMakingVerbs = {"写", "做", "整理", "write", "make", "prepare"};

// Files modified up to this long before the turn started still count as the turn's.
constexpr std::chrono::seconds kTurnStartSlack{2};

// The lazy group ends at the first ")". For "![artifact](<a/b.txt>)" it yields "<a/b.txt>", and
// resolve_artifact_target() strips the brackets.
const RE2& marker_pattern() {
  static const RE2 pattern("!\\[artifact\\]\\((.+?)\\)");
  return pattern;
}
// RE2 counts at most 1000 in one repetition, so "1 to 1024 characters" is written as 1..512 then 0..512.
const RE2& code_span_pattern() {
  static const RE2 pattern("`([^`\\r\\n]{1,512}[^`\\r\\n]{0,512})`");
  return pattern;
}
// The optional "!" makes this match marker lines too; their files are dropped later through the
// linked set.
const RE2& link_target_pattern() {
  static const RE2 pattern("!?\\[[^\\]\\r\\n]*\\]\\(([^)\\r\\n]{1,512}[^)\\r\\n]{0,512})\\)");
  return pattern;
}

std::vector<std::string> all_groups(std::string_view text, const RE2& pattern) {
  std::vector<std::string> out;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece group;
  while (RE2::FindAndConsume(&input, pattern, &group)) out.emplace_back(group.data(), group.size());
  return out;
}

std::string_view strip_target_quotes(std::string_view text) {
  auto strip = [](char c) { return c == '"' || c == '\'' || c == '<' || c == '>'; };
  while (!text.empty() && strip(text.front())) text.remove_prefix(1);
  while (!text.empty() && strip(text.back())) text.remove_suffix(1);
  return text;
}

// For a turn started at 10:00:05, a file stamped 10:00:03 still counts and one stamped 10:00:02
// does not.
bool during_turn(std::chrono::system_clock::time_point t, std::chrono::system_clock::time_point turn_start) {
  return t >= turn_start - kTurnStartSlack;
}

void add_resolved(std::vector<fs::path>& out, std::set<fs::path>& seen, std::optional<fs::path> resolved) {
  if (resolved && seen.insert(*resolved).second) out.push_back(std::move(*resolved));
}

}  // namespace

bool contains_any_phrase(std::string_view text, const std::vector<std::string_view>& phrases) {
  return std::any_of(phrases.begin(), phrases.end(),
                     [text](std::string_view phrase) { return contains_keyword(text, phrase); });
}

bool request_asks_for_deliverable(std::string_view message) {
  const std::string lower = unicode::to_lower(message);
  if (contains_any_phrase(lower, kDirectPhrases)) return true;
  const bool kind = contains_any_phrase(lower, kDocumentKinds);
  if (contains_any_phrase(lower, kProducingVerbs) && (kind || contains_any_phrase(lower, kFileWords)))
    return true;
  return kind && contains_any_phrase(lower, kMakingVerbs);
}

std::optional<fs::path> resolve_artifact_target(std::string_view target, const fs::path& canonical_root,
                                                std::chrono::system_clock::time_point turn_start) {
  std::string text(strip_target_quotes(unicode::trim(target)));
  // Undoes the Markdown escape of an underscore: "my\_file.txt" becomes "my_file.txt". The search
  // resumes after the underscore, which has moved to this position.
  for (std::size_t at = text.find("\\_"); at != std::string::npos; at = text.find("\\_", at + 1)) {
    text.erase(at, 1);
  }
  // A ")" would cut a marker short when it is read back, and "://" points to a URL rather than a
  // path.
  if (text.empty() || text.find_first_of("\r\n)") != std::string::npos ||
      text.find("://") != std::string::npos) {
    return std::nullopt;
  }
  if (text.find('\0') != std::string::npos) return std::nullopt;
  fs::path candidate(text);
  if (!candidate.is_absolute()) candidate = canonical_root / candidate;
  // Containment is tested on the canonical path, because the text may lead elsewhere through ".."
  // or a symbolic link.
  auto canonical = platform::final_path(candidate);
  if (!canonical || !starts_with_components(*canonical, canonical_root)) return std::nullopt;
  auto times = platform::file_times(*canonical);
  if (!times || times->is_directory || times->size == 0 || !during_turn(times->modified, turn_start)) {
    return std::nullopt;
  }
  return *canonical;
}

bool is_turn_artifact(const fs::path& resolved, const std::set<fs::path>& touched,
                      std::chrono::system_clock::time_point turn_start) {
  // The lookup is by exact path, so resolved must be canonical like the entries of touched.
  if (touched.count(resolved) != 0) return true;
  auto times = platform::file_times(resolved);
  if (!times) return false;
  // The creation time comes first, so an older file that was merely changed does not count unless
  // touched; the modification time stands in where no creation time is known.
  return during_turn(times->created.value_or(times->modified), turn_start);
}

std::string artifact_display_path(std::string_view path) {
  auto slashed = [](std::string_view s) {
    std::string out(s);
    std::replace(out.begin(), out.end(), '\\', '/');
    return out;
  };
  // The prefixes are tested from longest to shortest, as the plain "\\" test would catch them all:
  // "\\?\UNC\srv\a" gives "//srv/a" and "\\?\C:\a" gives "C:/a".
  if (path.substr(0, 8) == "\\\\?\\UNC\\") return "//" + slashed(path.substr(8));
  if (path.substr(0, 4) == "\\\\?\\") return slashed(path.substr(4));
  if (path.substr(0, 2) == "\\\\" ||
      (path.size() >= 3 && path[1] == ':' && (path[2] == '\\' || path[2] == '/'))) {
    return slashed(path);
  }
  return std::string(path);
}

ArtifactDelivery deliver_artifact_links(std::string_view user_message, std::string_view answer,
                                        const fs::path& workspace_root,
                                        const std::vector<std::string>& touched_paths,
                                        std::chrono::system_clock::time_point turn_start) {
  ArtifactDelivery out{std::string(answer), {}};
  if (unicode::trim(answer).empty() || !request_asks_for_deliverable(user_message)) return out;

  fs::path root;
  if (auto canonical = platform::final_path(workspace_root)) {
    root = *canonical;
  } else if (workspace_root.is_absolute()) {
    root = workspace_root;
  } else {
    return out;
  }

  std::vector<fs::path> touched;
  std::set<fs::path> touched_set;
  for (const std::string& p : touched_paths)
    add_resolved(touched, touched_set, resolve_artifact_target(p, root, turn_start));

  std::set<fs::path> linked;
  for (const std::string& target : all_groups(answer, marker_pattern())) {
    auto resolved = resolve_artifact_target(target, root, turn_start);
    // The insertion comes before the artifact test, so a file already marked in the answer gets no
    // second marker even when it is not counted as delivered.
    if (resolved && linked.insert(*resolved).second && is_turn_artifact(*resolved, touched_set, turn_start)) {
      out.delivered.push_back(*resolved);
    }
  }

  std::vector<std::string> texts = all_groups(answer, code_span_pattern());
  for (std::string& t : all_groups(answer, link_target_pattern())) texts.push_back(std::move(t));
  std::vector<fs::path> candidates;
  std::set<fs::path> seen;
  for (const std::string& t : texts)
    add_resolved(candidates, seen, resolve_artifact_target(t, root, turn_start));
  // With no usable reference in the text, one touched file is unambiguous; with two or more
  // nothing is appended.
  if (candidates.empty() && touched.size() == 1) candidates = touched;

  std::vector<fs::path> remaining;
  for (const fs::path& c : candidates) {
    if (linked.insert(c).second) remaining.push_back(c);
  }
  // Files from existing markers are still reported in delivered.
  if (remaining.empty()) return out;

  std::string text(unicode::trim_end(answer));
  text += "\n\n";
  for (std::size_t i = 0; i < remaining.size(); ++i) {
    if (i > 0) text += '\n';
    text +=
        "![artifact](<" + artifact_display_path(unicode::to_valid_utf8_lossy(remaining[i].native())) + ">)";
  }
  out.answer = std::move(text);
  for (const fs::path& c : remaining) {
    // A marker needs only a recent modification; the delivered list also asks that the file was
    // touched or created in the turn.
    if (is_turn_artifact(c, touched_set, turn_start)) out.delivered.push_back(c);
  }
  return out;
}

}  // namespace tarvo::runtime::chat
