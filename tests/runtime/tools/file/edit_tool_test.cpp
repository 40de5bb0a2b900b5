// Edit against real files: CRLF matching and line-ending adaptation, replace_all, creation, and every
// refusal leaving the file as it was.
#include "runtime/tools/file/edit_tool.h"

#include <gtest/gtest.h>

#include "file_tool_fixture.h"
#include "runtime/tools/file/read_tool.h"

namespace tarvo::runtime::tools::file {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::error_text;
using testing::FileToolFixture;

class EditTool : public FileToolFixture {
 protected:
  json edit(json input) {
    auto r = call(tool_, std::move(input));
    if (!r) {
      ADD_FAILURE() << tool_error_text(r.error());
      return json::object();
    }
    EXPECT_EQ(r->content, r->data.dump(2));
    return r->data;
  }
  file::EditTool tool_;
  file::ReadTool read_;
};

TEST_F(EditTool, ReplacementsKeepLineEndings) {
  struct Case {
    const char* name;
    std::string before;
    std::string old_string, new_string;
    bool replace_all;
    std::string after;
    std::size_t replacements;
  } cases[] = {
      {"crlf file, lf needle, two-line replacement",
       "head\r\none\r\ntwo\r\ntail\r\n", "one\ntwo", "uno\ndos\ntres", false,
       "head\r\nuno\r\ndos\r\ntres\r\ntail\r\n", 1},
      {"mixed file takes the matched region's style",
       "a\nb\nc\nx\r\ny\r\n", "x\ny", "p\nq", false, "a\nb\nc\np\r\nq\r\n", 1},
      {"single line into two lines, bare-lf file", "k=1\nv=2\n", "k=1", "k=1\nk2=1", false, "k=1\nk2=1\nv=2\n", 1},
      {"single line into two lines, crlf file", "k=1\r\nv=2\r\n", "k=1", "k=1\nk2=1", false,
       "k=1\r\nk2=1\r\nv=2\r\n", 1},
      {"replace_all over three", "x.x.x", "x", "yy", true, "yy.yy.yy", 3},
      {"crlf multi-line replace_all", "a\r\nb\r\na\r\nb\r\n", "a\nb\n", "c\n", true, "c\r\nc\r\n", 2},
  };
  for (const auto& c : cases) {
    const auto path = put("f.txt", c.before);
    context_.file_state_cache = new_file_state_cache();
    const json out = edit({{"file_path", "f.txt"},
                           {"old_string", c.old_string},
                           {"new_string", c.new_string},
                           {"replace_all", c.replace_all}});
    EXPECT_EQ(slurp(path), c.after) << c.name;
    EXPECT_EQ(out, (json{{"operation", "edit"},
                         {"file_path", "f.txt"},
                         {"replacements", c.replacements},
                         {"bytes_written", c.after.size()}}))
        << c.name;
    EXPECT_EQ(get_file_state(context_.file_state_cache, path)->content, c.after) << c.name;
  }
}

TEST_F(EditTool, CreationWritesNewStringAsGiven) {
  const json created = edit({{"file_path", "missing/dir/new.txt"}, {"old_string", ""}, {"new_string", "a\r\nb\n"}});
  EXPECT_EQ(created, (json{{"operation", "create"}, {"file_path", "missing/dir/new.txt"}, {"bytes_written", 5}}));
  EXPECT_EQ(slurp(workspace_ / "missing/dir/new.txt"), "a\r\nb\n");

  put("empty.txt", "");
  EXPECT_EQ(edit({{"file_path", "empty.txt"}, {"old_string", ""}, {"new_string", "filled"}})["operation"], "create");
  EXPECT_EQ(slurp(workspace_ / "empty.txt"), "filled");
}

TEST_F(EditTool, RefusalsLeaveTheFileUnchanged) {
  const std::string utf8_only = std::string(kEditUtf8Only);
  put("text.txt", "same x x\n");
  put("crlf.txt", "a\r\nb\r\n");
  put("nul.txt", std::string("a\0b", 3));
  put("latin1.txt", "caf\xE9 au lait\n");
  struct Case {
    json input;
    std::string error;
  } cases[] = {
      {json(nullptr), "Missing required: file_path"},
      {{{"file_path", "text.txt"}, {"new_string", "y"}}, "Missing required: old_string"},
      {{{"file_path", "text.txt"}, {"old_string", "y"}}, "Missing required: new_string"},
      {{{"file_path", "text.txt"}, {"old_string", "x"}, {"new_string", "x"}},
       "No changes to make: old_string and new_string are exactly the same."},
      {{{"file_path", "text.txt"}, {"old_string", "x"}, {"new_string", "y"}, {"replace_all", "yes"}},
       "old_string found 2 times in file: text.txt. Provide more context to uniquely identify the target, or "
       "pass replace_all: true to replace all occurrences.\nString: x"},
      {{{"file_path", "text.txt"}, {"old_string", "zz"}, {"new_string", "y"}},
       "old_string not found in file: text.txt\nString: zz\n\nCRLF and LF differences are normalized "
       "automatically. Re-read the current target region and copy the exact text, including indentation and "
       "surrounding context, before retrying."},
      {{{"file_path", "crlf.txt"}, {"old_string", "a\nb"}, {"new_string", "a\r\nb"}},
       "No changes to make: old_string and new_string produce identical content."},
      {{{"file_path", "text.txt"}, {"old_string", ""}, {"new_string", "y"}},
       "old_string is empty but file already has content. Use write_file to overwrite, or provide old_string to "
       "match existing content."},
      {{{"file_path", "gone.txt"}, {"old_string", "a"}, {"new_string", "b"}}, "File does not exist: gone.txt"},
      {{{"file_path", "nul.txt"}, {"old_string", "a"}, {"new_string", "b"}},
       "Refusing to edit binary file: content contains NUL bytes or excessive control characters. " + utf8_only},
      {{{"file_path", "latin1.txt"}, {"old_string", "au"}, {"new_string", "b"}},
       "Failed to decode file as UTF-8. " + utf8_only},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_text(call(tool_, c.input)), "tool execution failed: " + c.error) << c.input.dump();
  }
  EXPECT_EQ(slurp(workspace_ / "text.txt"), "same x x\n");
  EXPECT_EQ(slurp(workspace_ / "crlf.txt"), "a\r\nb\r\n");
  EXPECT_EQ(slurp(workspace_ / "latin1.txt"), "caf\xE9 au lait\n");
  EXPECT_FALSE(fs::exists(workspace_ / "gone.txt"));
  EXPECT_EQ(context_.file_state_cache->size(), 0u);
}

TEST_F(EditTool, BinaryIsRefusedBeforeFreshnessAndStaleIsRefused) {
  const auto nul = put("nul.txt", "text");
  ASSERT_TRUE(call(read_, {{"file_path", "nul.txt"}}));
  put("nul.txt", std::string("te\0t", 4));  // changed since read, and binary: the binary refusal comes first
  EXPECT_TRUE(error_text(call(tool_, {{"file_path", "nul.txt"}, {"old_string", "t"}, {"new_string", "b"}}))
                  .starts_with("tool execution failed: Refusing to edit binary file"));

  const auto stale = put("stale.txt", "one two");
  ASSERT_TRUE(call(read_, {{"file_path", "stale.txt"}}));
  put("stale.txt", "one three");
  EXPECT_EQ(error_text(call(tool_, {{"file_path", "stale.txt"}, {"old_string", "one"}, {"new_string", "1"}})),
            "tool execution failed: File has been modified since read, either by the user or by a linter. Read it "
            "again before attempting to write it.");
  EXPECT_EQ(slurp(stale), "one three");
  // After a fresh read the edit goes through, and a second edit needs no read.
  ASSERT_TRUE(call(read_, {{"file_path", "stale.txt"}}));
  EXPECT_EQ(edit({{"file_path", "stale.txt"}, {"old_string", "one"}, {"new_string", "1"}})["replacements"], 1);
  EXPECT_EQ(edit({{"file_path", "stale.txt"}, {"old_string", "three"}, {"new_string", "3"}})["replacements"], 1);
  EXPECT_EQ(slurp(stale), "1 3");
}

TEST_F(EditTool, LineEndingHelpers) {
  EXPECT_TRUE(prefers_lf(""));
  EXPECT_TRUE(prefers_lf("a\r\nb\n"));  // a tie goes to LF
  EXPECT_FALSE(prefers_lf("a\r\nb\r\nc\n"));
  EXPECT_EQ(adapt_line_endings("a\r\nb\nc\r", "x\r\ny", true), "a\r\nb\r\nc\r");
  EXPECT_EQ(adapt_line_endings("a\r\nb", "no breaks", true), "a\nb");
  EXPECT_EQ(adapt_line_endings("a\nb", "no breaks", false), "a\r\nb");
  const auto n = normalize_crlf_with_offsets("a\r\nb\rc");
  EXPECT_EQ(n.text, "a\nb\rc");
  EXPECT_EQ(n.to_original, (std::vector<std::size_t>{0, 1, 3, 4, 5, 6}));
  EXPECT_EQ(find_match_ranges(n, "\nb"), (std::vector<std::pair<std::size_t, std::size_t>>{{1, 4}}));
}

}  // namespace
}  // namespace tarvo::runtime::tools::file
