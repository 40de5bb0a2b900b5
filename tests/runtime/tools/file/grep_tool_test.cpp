// The Grep tool: input defaults and fallbacks, texts of the three modes, and its failures.
#include "runtime/tools/file/grep_tool.h"

#include <gtest/gtest.h>

#include "common/async/block_on.h"
#include "file_tool_fixture.h"

namespace tarvo::runtime::tools::file {
namespace {

using nlohmann::json;
using testing::error_text;
using testing::FileToolFixture;

class GrepTool : public FileToolFixture {
 protected:
  // "let" occurs twice in a.rs and once in b.rs, and c.txt has its one hit in the middle, with
  // four lines on each side for the context cases.
  void SetUp() override {
    put("src/a.rs", "fn a() {}\nlet x = 1;\nlet y = 2;\n");
    put("src/b.rs", "let z = 3;\n");
    put("c.txt", "l1\nl2\nl3\nl4\nhit\nl6\nl7\nl8\nl9\n");
  }
  ToolResult grep(json input) {
    auto r = call(tool_, std::move(input));
    if (!r) {
      ADD_FAILURE() << tool_error_text(r.error());
      return {};
    }
    EXPECT_EQ(r->tool_name, "Grep");
    return *r;
  }
  file::GrepTool tool_;
};

TEST_F(GrepTool, Texts) {
  struct Case {
    json input;
    std::string text;
  } cases[] = {
      {{{"pattern", "let"}}, "Found 2 files\nsrc/a.rs\nsrc/b.rs"},
      {{{"pattern", "let"}, {"output_mode", 7}}, "Found 2 files\nsrc/a.rs\nsrc/b.rs"},
      {{{"pattern", "let"}, {"head_limit", 1}}, "Found 1 file with pagination = limit: 1\nsrc/a.rs"},
      {{{"pattern", "let"}, {"head_limit", 1}, {"offset", 1}},
       "Found 1 file, offset: 1\nsrc/b.rs"},  // the page is not cut: no limit note
      {{{"pattern", "let"}, {"offset", 9}}, "No files found"},
      {{{"pattern", "let"}, {"output_mode", "count"}},
       "src/a.rs:2\nsrc/b.rs:1\n\nFound 3 total occurrences across 2 files."},
      {{{"pattern", "fn"}, {"output_mode", "count"}}, "src/a.rs:1\n\nFound 1 total occurrence across 1 file."},
      {{{"pattern", "nothing"}, {"output_mode", "count"}}, "No matches found"},
      {{{"pattern", "hit"}, {"output_mode", "content"}, {"-C", 2}, {"-A", 5}}, "c.txt-3:l3\nc.txt-4:l4\nc.txt:5:hit\nc.txt-6:l6\nc.txt-7:l7"},
      {{{"pattern", "hit"}, {"output_mode", "content"}, {"-C", "2"}, {"context", 1}}, "c.txt-4:l4\nc.txt:5:hit\nc.txt-6:l6"},
      {{{"pattern", "hit"}, {"output_mode", "content"}, {"-A", 3}, {"-n", false}}, "c.txt:hit\nc.txt-l6\nc.txt-l7\nc.txt-l8"},
      {{{"pattern", "LET Z"}, {"output_mode", "content"}, {"-i", true}, {"path", "src"}}, "src/b.rs:1:let z = 3;"},
      {{{"pattern", "let"}, {"head_limit", "10"}, {"offset", -3}}, "Found 2 files\nsrc/a.rs\nsrc/b.rs"},
      {{{"pattern", "let"}, {"glob", "*.txt"}}, "No files found"},
  };
  // The input is printed with a mismatch, because the cases have no names of their own.
  for (const auto& c : cases) EXPECT_EQ(grep(c.input).content, c.text) << c.input.dump();
}

TEST_F(GrepTool, StructuredData) {
  // The whole object is compared, so a key too many fails as well: applied_offset is absent
  // without an offset, and num_lines and num_matches do not appear in this mode.
  EXPECT_EQ(grep({{"pattern", "let"}, {"head_limit", 1}}).data,
            (json{{"mode", "files_with_matches"}, {"num_files", 1}, {"filenames", {"src/a.rs"}}, {"files_searched", 2},
                  {"truncated", true}, {"applied_limit", 1}}));
  // The offset drops "src/a.rs:2", and num_files and num_matches then cover only the page, 1 each,
  // while files_searched still covers all three files. The summary sentence belongs to the text
  // answer and is not in content.
  EXPECT_EQ(grep({{"pattern", "let"}, {"output_mode", "count"}, {"offset", 1}}).data,
            (json{{"mode", "count"}, {"num_files", 1}, {"filenames", json::array()}, {"content", "src/b.rs:1"},
                  {"num_matches", 1}, {"files_searched", 3}, {"truncated", false}, {"applied_offset", 1}}));
  // With no match, content holds the message shown to the reader, yet num_lines stays 0.
  EXPECT_EQ(grep({{"pattern", "nope"}, {"output_mode", "content"}}).data,
            (json{{"mode", "content"}, {"num_files", 0}, {"filenames", json::array()}, {"content", "No matches found"},
                  {"num_lines", 0}, {"files_searched", 3}, {"truncated", false}}));
}

TEST_F(GrepTool, Failures) {
  // These inputs go straight to the call, without validate_input. A missing pattern and one of the
  // wrong type give the same error there. A string output_mode must match exactly, case included,
  // unlike the number 7 above, which falls back. Paths are quoted as they were given, so
  // "missing/./f.txt" keeps its "./", and leaving the workspace is a permission error rather than
  // an execution error.
  struct Case {
    json input;
    std::string error;
  } cases[] = {
      {json::array(), "tool execution failed: Missing required: pattern"},
      {{{"pattern", 3}}, "tool execution failed: Missing required: pattern"},
      {{{"pattern", "x"}, {"output_mode", "Content"}}, "tool execution failed: Unsupported output_mode: Content"},
      {{{"pattern", "x"}, {"path", "missing/./f.txt"}}, "tool execution failed: Path does not exist: missing/./f.txt"},
      {{{"pattern", "x"}, {"path", "../up"}}, "permission denied: Relative path must stay inside workspace: ../up"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text(call(tool_, c.input)), c.error) << c.input.dump();
  // Only the start is compared, leaving the detail after "Invalid regex: " free.
  EXPECT_TRUE(error_text(call(tool_, {{"pattern", "("}})).starts_with("tool execution failed: Invalid regex: "));

  // validate_input, unlike the call, tells a missing pattern from one that is not a string.
  EXPECT_EQ(tool_error_text(tool_.validate_input(json::object()).error()),
            "input validation error for tool 'Grep': Missing required field: pattern (string regex)");
  EXPECT_EQ(tool_error_text(tool_.validate_input({{"pattern", 1}}).error()),
            "input validation error for tool 'Grep': Field 'pattern' must be a string");
  EXPECT_TRUE(tool_.validate_input({{"pattern", "x"}}));
  EXPECT_TRUE(tool_.is_concurrency_safe(json::object()));
  EXPECT_TRUE(tool_.flag_c());
  // catalog_entry is asynchronous, so block_on runs it to its end on the fixture's executor; the
  // entry is then compared by value with the catalog's own record for "Grep".
  EXPECT_EQ(async::block_on(runtime_.executor(), tool_.catalog_entry()), *lookup_catalog_tool_meta("Grep"));
}

}  // namespace
}  // namespace tarvo::runtime::tools::file
