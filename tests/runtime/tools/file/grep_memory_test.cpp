// One Grep call's answer under a bound of its own: past its head the answer goes to a saved file, whole,
// in every mode and whatever the context; the page and context windows it puts out file by file are those
// of the whole walk; a folder chain deeper than the system's path limit is walked whole.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "file_tool_fixture.h"
#include "runtime/tools/file/grep_answer.h"
#include "runtime/tools/file/grep_search.h"
#include "runtime/tools/file/grep_tool.h"

namespace tarvo::runtime::tools::file {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Line feeds go between lines and not after the last: {"a", "b"} gives "a\nb", an empty list gives
// "". A caller that wants a closing line feed adds it.
std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

class GrepMemoryBounded : public testing::FileToolFixture {
 protected:
  // Files with long names whose every line is shown with a huge context: each mode's answer passes the
  // head.
  void put_tree() {
    // The padding brings each relative path to 193 bytes: 9 for "d00/0000-", 180 here and 4 for
    // ".txt". 3000 such names with their line feeds come to 582000 bytes, so the modes that print
    // one line a file grow long too.
    const std::string padding(180, 'p');
    for (int f = 0; f < 3000; ++f) {
      char name[32];
      std::snprintf(name, sizeof name, "d%02d/%04d-", f / 100, f);
      std::string text;
      // Only the second of the four lines matches, so a file gives one match, with one line before
      // it and two after it.
      for (int l = 0; l < 4; ++l) text += (l == 1 ? "needle " : "plain ") + std::to_string(f * 10 + l) + "\n";
      put(name + padding + ".txt", text);
    }
  }
  ToolResult grep(json input) {
    auto r = call(tool_, std::move(input));
    if (!r) {
      // ADD_FAILURE marks the test failed but does not leave the function, so an empty result is
      // handed back for the caller to go on with.
      ADD_FAILURE() << tool_error_text(r.error());
      return {};
    }
    return *r;
  }
  // The whole answer as the search gathers it, rendered as the tool renders each mode.
  std::string whole_answer(GrepOutputMode mode, std::uint64_t context) {
    // No content_sink is set, so the lines come back in content_lines; with a sink that vector
    // stays empty, as the paging test below expects.
    GrepSearchRequest r;
    r.pattern = "needle";
    r.search_path = workspace_;
    r.workspace_root = workspace_;
    r.mode = mode;
    r.line_numbers = true;
    r.before_context = r.after_context = context;
    auto o = run_grep_search(r);
    EXPECT_TRUE(o.has_value());
    if (!o) return {};
    // The wording has to equal the tool's own byte for byte, because the result is compared as a
    // whole. Only the plural forms are built, which fits the 3000 files and 3000 matches of
    // put_tree.
    switch (mode) {
      case GrepOutputMode::FilesWithMatches:
        return "Found " + std::to_string(o->filenames.size()) + " files\n" + joined(o->filenames);
      case GrepOutputMode::Count:
        return joined(o->count_lines) + "\n\nFound " + std::to_string(o->num_matches) +
               " total occurrences across " + std::to_string(o->count_lines.size()) + " files.";
      case GrepOutputMode::Content:
        return joined(o->content_lines);
    }
    return {};
  }
  file::GrepTool tool_;
};

TEST_F(GrepMemoryBounded, AnswerPastItsHeadGoesWholeToTheSavedFile) {
  put_tree();
  // The folder lies beside the workspace, not in it. whole_answer walks the workspace while the
  // saved file still exists, and a saved content answer is itself full of "needle" lines.
  const fs::path conversation = workspace_.parent_path() / (workspace_.filename().string() + "-conversation");
  context_.conversation_dir = conversation;
  struct Case {
    const char* mode;
    GrepOutputMode engine_mode;
    json extra;
  } cases[] = {
      {"content", GrepOutputMode::Content, {{"-C", 1000000000000ull}}},
      {"files_with_matches", GrepOutputMode::FilesWithMatches, json::object()},
      {"count", GrepOutputMode::Count, json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // A head_limit of 0 lifts the cap, so the length of the answer is bounded by bytes alone and
    // not by a count of entries.
    json input = {{"pattern", "needle"}, {"output_mode", c.mode}, {"head_limit", 0}};
    input.update(c.extra);
    ToolResult result = grep(input);
    // The context has to be the one sent to the tool in the content case, or the two texts would
    // differ. At 1000000000000 lines either way, a window takes in all four lines of a file.
    const std::string whole =
        whole_answer(c.engine_mode, c.mode == std::string("content") ? 1000000000000ull : 0);
    // Stops here if the tree is too small to pass the head, as the checks below would then have no
    // cut to look at.
    ASSERT_GT(whole.size(), GREP_INLINE_BYTES);
    // What the call holds is the head and the note; the saved file holds everything.
    ASSERT_NE(result.saved_output, nullptr);
    EXPECT_EQ(result.content,
              whole.substr(0, GREP_INLINE_BYTES) + "\n\n" + grep_cut_notice(GREP_INLINE_BYTES, whole.size()));
    EXPECT_EQ(result.saved_output->total_bytes(), whole.size());
    EXPECT_EQ(slurp(result.saved_output->path()), whole);
    EXPECT_EQ(result.data.value("content_cut", false), true);
    if (c.engine_mode == GrepOutputMode::Content) {
      // Four lines a file, plus one "--" between neighbouring files: 12000 + 2999 = 14999. The
      // separators count as lines.
      EXPECT_EQ(result.data["num_lines"], 3000 * 4 + 2999);
    }
    // The file goes with the last holder of the result.
    const fs::path saved = result.saved_output->path();
    // The path is copied out first, since this assignment drops saved_output along with the rest
    // of the result.
    result = ToolResult{};
    EXPECT_FALSE(fs::exists(saved));
  }
  // Without a conversation folder the answer is its head and the note, and nothing is left on disk.
  context_.conversation_dir.reset();
  ToolResult head_only =
      grep({{"pattern", "needle"}, {"output_mode", "content"}, {"-C", 3}, {"head_limit", 0}});
  EXPECT_EQ(head_only.saved_output, nullptr);
  // The 1024 bytes on top of the head leave room for the blank line and the notice.
  EXPECT_LE(head_only.content.size(), GREP_INLINE_BYTES + 1024);
  EXPECT_NE(head_only.content.find("The answer was cut"), std::string::npos);
  std::error_code ec;
  fs::remove_all(conversation, ec);
}

// The earlier order of work, kept here as the reference: every kept match's window gathered over the walk,
// then the records of the page's windows kept.
std::vector<std::string> reference_content(
    const std::vector<std::pair<std::string, std::vector<std::string>>>& files,
    const std::set<std::string>& hit_words, std::uint64_t head_limit, std::uint64_t offset,
    std::uint64_t before, std::uint64_t after) {
  struct Record {
    std::size_t file;
    std::uint64_t line;
    bool is_match;
    std::string text;
  };
  // The cap counts skipped matches too: head_limit 2 with offset 4 gathers 6 matches, of which the
  // first 4 are dropped below. A head_limit of 0 becomes the largest value, so nothing is cut.
  const std::uint64_t cap = head_limit ? head_limit + offset : ~0ull;
  std::vector<Record> records;
  std::uint64_t collected = 0;
  bool truncated = false;
  for (std::size_t f = 0; f < files.size() && !truncated; ++f) {
    const auto& lines = files[f].second;
    std::vector<std::uint64_t> hits;
    const std::uint64_t remaining = cap - collected;
    // Gathers up to one hit more than remains. That extra hit is the proof that something was cut;
    // with exactly as many hits as remain, truncated stays false and the next file is still looked
    // at.
    for (std::uint64_t l = 0; l < lines.size() && hits.size() <= remaining; ++l)
      if (hit_words.count(lines[l])) hits.push_back(l);
    if (hits.size() > remaining) {
      truncated = true;
      hits.resize(remaining);
    }
    // The set merges overlapping windows and puts the lines in order, so a line near two hits is
    // recorded once.
    std::set<std::uint64_t> shown;
    for (auto m : hits)
      for (std::uint64_t l = m > before ? m - before : 0;
           l <= std::min<std::uint64_t>(m + after, lines.size() - 1); ++l)
        shown.insert(l);
    for (auto l : shown) {
      const bool is_match = std::find(hits.begin(), hits.end(), l) != hits.end();
      records.push_back(
          {f, l, is_match, files[f].first + (is_match ? ":" : "-") + std::to_string(l + 1) + ":" + lines[l]});
    }
    collected += hits.size();
  }
  std::vector<std::pair<std::size_t, std::uint64_t>> page;
  std::uint64_t index = 0;
  // The records are in walk order, so index numbers the kept matches over all files and the first
  // offset of them are left out of the page.
  for (const auto& r : records)
    if (r.is_match && index++ >= offset) page.emplace_back(r.file, r.line);
  std::vector<std::string> out;
  const Record* previous = nullptr;
  for (const auto& r : records) {
    const bool keep = std::any_of(page.begin(), page.end(), [&](const auto& p) {
      return p.first == r.file && p.second <= r.line + before && r.line <= p.second + after;
    });
    if (!keep) continue;
    // previous is the last kept record, so files with nothing on the page add no separator, and a
    // gap within one file adds none either.
    if (previous && previous->file != r.file) out.push_back("--");
    out.push_back(r.text);
    previous = &r;
  }
  return out;
}

TEST_F(GrepMemoryBounded, PageAndWindowsPutOutFileByFileAreThoseOfTheWholeWalk) {
  // Seven matches in all, 3, 2 and 2 by file, so offset 7 lands just past the last one and 9 well
  // past it. The gaps between hits make windows that overlap, touch or stay apart, depending on
  // the context.
  const std::vector<std::pair<std::string, std::vector<std::string>>> files = {
      {"a.txt", {"x", "hit", "x", "x", "hit", "x", "x", "x", "x", "hit", "x"}},
      {"b.txt", {"hit", "hit", "x", "x", "x"}},
      {"c.txt", {"x", "x", "x", "hit", "x", "x", "hit"}},
  };
  for (const auto& [name, lines] : files) put(name, joined(lines) + "\n");
  for (std::uint64_t head_limit : {0, 1, 2, 3, 5}) {
    for (std::uint64_t offset : {0, 1, 2, 4, 7, 9}) {
      for (auto [before, after] : {std::pair<std::uint64_t, std::uint64_t>{0, 0},
                                   {1, 1},
                                   {2, 0},
                                   {0, 3},
                                   {5, 5},
                                   {1000000000000ull, 1000000000000ull}}) {
        GrepSearchRequest r;
        r.pattern = "^hit$";
        r.search_path = workspace_;
        r.workspace_root = workspace_;
        r.mode = GrepOutputMode::Content;
        r.line_numbers = true;
        r.head_limit = head_limit;
        r.offset = offset;
        r.before_context = before;
        r.after_context = after;
        std::vector<std::string> streamed;
        // Each line is copied into a string, so nothing here depends on how long the view stays
        // valid.
        r.content_sink = [&](std::string_view line) { streamed.emplace_back(line); };
        auto o = run_grep_search(r);
        ASSERT_TRUE(o.has_value());
        EXPECT_EQ(streamed, reference_content(files, {"hit"}, head_limit, offset, before, after))
            << "head_limit " << head_limit << " offset " << offset << " -B " << before << " -A " << after;
        EXPECT_EQ(o->num_content_lines, streamed.size());
        EXPECT_TRUE(o->content_lines.empty());
      }
    }
  }
}

// Removes a chain made below `fd` by build_chain, deepest first (its paths are longer than the system takes).
void remove_chain(int fd) {
  // At the end of the chain there is no "level" to open; the negative result ends the recursion.
  const int next = ::openat(fd, "level", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (next >= 0) {
    // The folder below must be emptied first, since unlinkat with AT_REMOVEDIR takes only an empty
    // directory.
    remove_chain(next);
    ::close(next);
    ::unlinkat(fd, "level", AT_REMOVEDIR);
  }
  ::unlinkat(fd, "f.txt", 0);
}

TEST_F(GrepMemoryBounded, FolderChainDeeperThanThePathLimitIsWalkedWhole) {
  constexpr int kDepth = 1500;
  int fd = ::open(workspace_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Each step works from the open parent by a one-part name, so no long path is ever passed to the
  // system, and the parent is closed as soon as its child is open.
  for (int i = 0; i < kDepth; ++i) {
    const int file = ::openat(fd, "f.txt", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(file, 0);
    ASSERT_EQ(::write(file, "needle\n", 7), 7);
    ::close(file);
    ASSERT_EQ(::mkdirat(fd, "level", 0755), 0);
    const int next = ::openat(fd, "level", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = next;
    ASSERT_GE(fd, 0);
  }
  ::close(fd);
  ToolResult files = grep({{"pattern", "needle"}, {"head_limit", 0}});
  EXPECT_EQ(files.data["num_files"], kDepth);
  std::string deepest = "f.txt";
  // f.txt lies in the workspace and in the first 1499 levels, while the last level made stays
  // empty. The deepest path is thus 1499 * 6 + 5 = 8999 bytes long.
  for (int i = 1; i < kDepth; ++i) deepest = "level/" + deepest;
  ASSERT_GT(deepest.size(), static_cast<std::size_t>(PATH_MAX));
  // "f.txt" sorts before "level/" in every folder, so the deepest file is the last in the list.
  EXPECT_EQ(files.data["filenames"].back(), deepest);
  ToolResult count = grep({{"pattern", "needle"}, {"output_mode", "count"}, {"head_limit", 0}});
  EXPECT_EQ(count.data["num_matches"], kDepth);
  // The descriptor from the build is closed by now, so the workspace is opened anew. The workspace
  // folder itself stays; only what was made in it goes.
  const int top = ::open(workspace_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  remove_chain(top);
  ::close(top);
}

}  // namespace
}  // namespace tarvo::runtime::tools::file
