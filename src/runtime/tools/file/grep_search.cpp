#include "runtime/tools/file/grep_search.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <optional>
#include <limits>
#include <set>

#include <re2/re2.h>

#include "common/glob.h"
#include "common/unicode.h"
#include "runtime/tools/file/ignore_walker.h"
#include "runtime/tools/file/read_tool.h"

namespace tarvo::runtime::tools::file {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }
std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

std::string display_path(const fs::path& path, const fs::path& root) {
  std::string text;
  if (!root.empty()) {
    auto p = path.begin();
    bool under = true;
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
      if (r->empty()) continue;
      if (p == path.end() || *p != *r) {
        under = false;
        break;
      }
    }
    if (under) {
      fs::path rest;
      for (; p != path.end(); ++p) rest /= *p;
      text = rest.string();
    } else {
      text = path.string();
    }
  } else {
    text = path.string();
  }
  text = unicode::to_valid_utf8_lossy(text);
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  return text;
}

// Reads a file of at most the searched size into `bytes` (reused between files); false for a file that
// cannot be read or is too large.
bool read_searchable(const fs::path& path, std::string& bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) <= GREP_MAX_FILE_BYTES;
  bytes.clear();
  if (ok) {
    // One byte past the size tells a file that grew since the stat.
    bytes.resize(static_cast<std::size_t>(st.st_size) + 1);
    std::size_t have = 0;
    while (have < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + have, bytes.size() - have);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ok = false;
        break;
      }
      if (n == 0) break;
      have += static_cast<std::size_t>(n);
    }
    bytes.resize(have);
    if (have > GREP_MAX_FILE_BYTES) ok = false;
  }
  ::close(fd);
  return ok;
}

// The first `limit` characters, and whether anything was cut.
std::pair<std::string, bool> first_chars(std::string_view text, std::size_t limit) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < limit && pos < text.size(); ++n) unicode::next_scalar(text, pos);
  return {std::string(text.substr(0, pos)), pos < text.size()};
}

// Successive non-overlapping matches, stepping one character past an empty match; at most `limit`.
std::vector<std::pair<std::size_t, std::size_t>> all_matches(const re2::RE2& re, std::string_view text,
                                                            std::uint64_t limit) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  std::size_t pos = 0;
  re2::StringPiece match;
  while (pos <= text.size() && out.size() < limit) {
    if (!re.Match(text, pos, text.size(), re2::RE2::UNANCHORED, &match, 1)) break;
    const std::size_t begin = match.data() - text.data();
    const std::size_t end = begin + match.size();
    out.emplace_back(begin, end);
    if (end > begin) {
      pos = end;
    } else {
      if (end >= text.size()) break;
      std::size_t next = end;
      unicode::next_scalar(text, next);
      pos = next;
    }
  }
  return out;
}

struct Record {
  std::string path;
  std::string text;
  std::uint64_t line_index;
  bool is_match;
};

}  // namespace

std::vector<std::string> split_glob_text(std::string_view text) {
  std::vector<std::string> tokens;
  std::string current;
  auto flush = [&] {
    if (current.empty()) return;
    if (current.find('{') != std::string::npos && current.find('}') != std::string::npos) {
      tokens.push_back(current);
    } else {
      std::size_t start = 0;
      while (start <= current.size()) {
        std::size_t comma = current.find(',', start);
        if (comma == std::string::npos) comma = current.size();
        if (comma > start) tokens.push_back(current.substr(start, comma - start));
        start = comma + 1;
      }
    }
    current.clear();
  };
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t at = pos;
    const char32_t c = unicode::next_scalar(text, pos);
    if (unicode::is_white_space(c)) {
      flush();
    } else {
      current.append(text.substr(at, pos - at));
    }
  }
  flush();
  return tokens;
}

tl::expected<GrepSearchOutcome, ToolError> run_grep_search(const GrepSearchRequest& request) {
  re2::RE2::Options options;
  options.set_case_sensitive(!request.case_insensitive);
  options.set_log_errors(false);
  options.set_dot_nl(request.multiline);
  const std::string pattern = request.multiline ? "(?m)" + request.pattern : request.pattern;
  const re2::RE2 re(pattern, options);
  if (!re.ok()) return tl::unexpected(execution_failed("Invalid regex: " + re.error()));

  std::vector<GlobMatcher> globs;
  for (const auto& piece : split_glob_text(request.glob)) {
    auto matcher = GlobMatcher::compile(piece, GlobOptions{.backslash_escape = false});
    if (!matcher) {
      return tl::unexpected(execution_failed("Invalid glob '" + piece + "': " + matcher.error().full_text()));
    }
    globs.push_back(std::move(*matcher));
  }

  const bool capped = request.head_limit != 0;
  const std::uint64_t cap = capped ? sat_add(request.head_limit, request.offset) : kMax;
  bool walk_truncated = false;
  std::set<std::string> files;
  std::vector<std::pair<std::string, std::uint64_t>> counts;
  std::vector<Record> records;
  std::uint64_t collected = 0;
  GrepSearchOutcome outcome;

  // A case-sensitive pattern of word characters only matches exactly where its text occurs, and it
  // cannot span lines: a plain substring search answers files_with_matches without running the regex
  // over every line.
  const bool literal = !request.case_insensitive && !request.multiline && !request.pattern.empty() &&
                       re2::RE2::QuoteMeta(request.pattern) == request.pattern;
  std::string bytes;
  std::string lossy;

  walk_ignoring(request.search_path, [&](const WalkEntry& entry) {
    if (entry.kind != WalkEntryKind::File) return true;
    std::optional<std::string> shown_text;
    const auto shown_path = [&]() -> const std::string& {
      if (!shown_text) shown_text = display_path(entry.path, request.workspace_root);
      return *shown_text;
    };
    switch (request.mode) {
      case GrepOutputMode::FilesWithMatches:
        if (capped && files.size() >= cap) return walk_truncated = true, false;
        break;
      case GrepOutputMode::Count:
        if (capped && counts.size() >= cap) return walk_truncated = true, false;
        break;
      case GrepOutputMode::Content:
        if (walk_truncated) return false;
        break;
    }
    if (!globs.empty()) {
      bool passes = false;
      for (const auto& g : globs) passes = passes || g.matches(shown_path());
      if (!passes) return true;
    }
    if (!read_searchable(entry.path, bytes)) return true;
    if (looks_binary_prefix(bytes)) return true;
    ++outcome.files_searched;
    std::string_view text = bytes;
    if (!unicode::is_valid_utf8(text)) {
      lossy = unicode::to_valid_utf8_lossy(bytes);
      text = lossy;
    }
    if (literal && request.mode == GrepOutputMode::FilesWithMatches) {
      if (text.find(request.pattern) != std::string_view::npos) files.insert(shown_path());
      return true;
    }
    const std::string& shown = shown_path();
    std::vector<std::string_view> lines;
    for (std::size_t pos = 0; pos < text.size();) {
      std::size_t end = text.find('\n', pos);
      const std::size_t next = end == std::string::npos ? text.size() : end + 1;
      if (end == std::string::npos) end = text.size();
      std::string_view line = text.substr(pos, end - pos);
      if (end < text.size() && line.ends_with('\r')) line.remove_suffix(1);
      lines.push_back(line);
      pos = next;
    }
    const auto line_matches = [&](std::string_view line) { return re2::RE2::PartialMatch(line, re); };
    const std::uint64_t remaining = capped ? sat_sub(cap, collected) : kMax;

    switch (request.mode) {
      case GrepOutputMode::FilesWithMatches: {
        bool found = false;
        if (request.multiline) {
          found = re2::RE2::PartialMatch(text, re);
        } else {
          for (auto line : lines) {
            if ((found = line_matches(line))) break;
          }
        }
        if (found) files.insert(shown);
        break;
      }
      case GrepOutputMode::Count: {
        std::uint64_t n = 0;
        if (request.multiline) {
          n = all_matches(re, text, kMax).size();
        } else {
          for (auto line : lines) n += line_matches(line) ? 1 : 0;
        }
        if (n > 0) counts.emplace_back(shown, n);
        break;
      }
      case GrepOutputMode::Content: {
        if (request.multiline) {
          auto matches = all_matches(re, text, sat_add(remaining, 1));
          if (matches.size() > remaining) {
            walk_truncated = true;
            matches.resize(remaining);
          }
          for (const auto& [begin, end] : matches) {
            const std::uint64_t line_index =
                std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(begin), '\n');
            auto [snippet, cut] = first_chars(text.substr(begin, end - begin), GREP_TEXT_CHAR_LIMIT);
            if (cut) snippet += "...";
            std::string out = shown + ":";
            if (request.line_numbers) out += std::to_string(line_index + 1) + ":";
            records.push_back(Record{shown, out + snippet, line_index, true});
          }
          collected += matches.size();
          break;
        }
        std::vector<std::uint64_t> hits;
        for (std::uint64_t i = 0; i < lines.size() && hits.size() < sat_add(remaining, 1); ++i) {
          if (line_matches(lines[i])) hits.push_back(i);
        }
        if (hits.size() > remaining) {
          walk_truncated = true;
          hits.resize(remaining);
        }
        if (hits.empty()) break;
        const std::set<std::uint64_t> hit_set(hits.begin(), hits.end());
        std::uint64_t next_line = 0;  // lines below this were output already
        for (const std::uint64_t m : hits) {
          const std::uint64_t first = std::max(sat_sub(m, request.before_context), next_line);
          const std::uint64_t last = std::min<std::uint64_t>(sat_add(m, request.after_context), lines.size() - 1);
          for (std::uint64_t i = first; i <= last; ++i) {
            const bool is_match = hit_set.count(i) > 0;
            std::string out = shown + (is_match ? ":" : "-");
            if (request.line_numbers) out += std::to_string(i + 1) + ":";
            out += first_chars(lines[i], GREP_TEXT_CHAR_LIMIT).first;
            records.push_back(Record{shown, std::move(out), i, is_match});
          }
          next_line = std::max(next_line, last + 1);
        }
        collected += hits.size();
        break;
      }
    }
    return true;
  });

  std::uint64_t total = 0;
  switch (request.mode) {
    case GrepOutputMode::FilesWithMatches: total = files.size(); break;
    case GrepOutputMode::Count: total = counts.size(); break;
    case GrepOutputMode::Content:
      for (const auto& r : records) total += r.is_match ? 1 : 0;
      break;
  }
  const std::uint64_t start = std::min(total, request.offset);
  const std::uint64_t end =
      capped && sat_add(start, request.head_limit) <= total ? start + request.head_limit : total;

  switch (request.mode) {
    case GrepOutputMode::FilesWithMatches: {
      auto it = files.begin();
      std::advance(it, static_cast<std::ptrdiff_t>(start));
      for (std::uint64_t i = start; i < end; ++i, ++it) outcome.filenames.push_back(*it);
      break;
    }
    case GrepOutputMode::Count:
      for (std::uint64_t i = start; i < end; ++i) {
        outcome.count_lines.push_back(counts[i].first + ":" + std::to_string(counts[i].second));
        outcome.num_matches += counts[i].second;
      }
      break;
    case GrepOutputMode::Content: {
      std::vector<const Record*> page;
      std::uint64_t index = 0;
      for (const auto& r : records) {
        if (!r.is_match) continue;
        if (index >= start && index < end) page.push_back(&r);
        ++index;
      }
      const std::string* previous = nullptr;
      for (const auto& r : records) {
        bool keep = false;
        for (const Record* m : page) {
          if (m->path == r.path && sat_sub(m->line_index, request.before_context) <= r.line_index &&
              r.line_index <= sat_add(m->line_index, request.after_context)) {
            keep = true;
            break;
          }
        }
        if (!keep) continue;
        if (previous && *previous != r.path) outcome.content_lines.push_back("--");
        outcome.content_lines.push_back(r.text);
        previous = &r.path;
      }
      break;
    }
  }
  outcome.truncated = capped && (walk_truncated || (end - start) < sat_sub(total, request.offset));
  if (outcome.truncated) outcome.applied_limit = request.head_limit;
  if (request.offset != 0) outcome.applied_offset = request.offset;
  return outcome;
}

}  // namespace tarvo::runtime::tools::file
