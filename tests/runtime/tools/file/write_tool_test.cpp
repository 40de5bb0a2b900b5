// Write against real files: creation, exact bytes, the freshness refusal and its recording.
#include "runtime/tools/file/write_tool.h"

#include <gtest/gtest.h>

#include "common/async/block_on.h"
#include "file_tool_fixture.h"
#include "runtime/tools/file/read_tool.h"

namespace tarvo::runtime::tools::file {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::error_text;
using testing::FileToolFixture;

// Both tools run against the fixture's one context, so what read_ records in the cache is what
// tool_ checks before it writes.
class WriteTool : public FileToolFixture {
 protected:
  // As in the Read tests, the plain name would mean the fixture.
  file::WriteTool tool_;
  file::ReadTool read_;
};

TEST_F(WriteTool, SlotsAndCatalogEntry) {
  EXPECT_EQ(tool_.name(), "Write");
  EXPECT_FALSE(tool_.is_concurrency_safe(json::object()));
  EXPECT_FALSE(tool_.flag_c());
  EXPECT_EQ(async::block_on(runtime_.executor(), tool_.catalog_entry()), *lookup_catalog_tool_meta("Write"));
}

TEST_F(WriteTool, WritesExactBytes) {
  put("crlf.txt", "old\r\nlines\r\n");
  struct Case {
    const char* file;
    std::string content;
  } cases[] = {
      {"new/deeper/file.txt", "created in a missing folder\n"},
      {"crlf.txt", "now\nlf\n"},  // never read: no record, so no refusal; line feeds stay line feeds
      {"empty.txt", ""},
      {"utf8.txt", "h\xC3\xA9llo \xE2\x82\xAC"},
  };
  // The reported size counts bytes, not characters: the utf8.txt text has 7 characters in 10
  // bytes. created is true for crlf.txt too, although that file was already there.
  for (const auto& c : cases) {
    auto r = call(tool_, {{"file_path", c.file}, {"content", c.content}});
    ASSERT_TRUE(r) << c.file << ": " << error_text(r);
    EXPECT_EQ(r->data, (json{{"created", true}, {"file_path", c.file}, {"size", c.content.size()}})) << c.file;
    EXPECT_EQ(r->content, r->data.dump(2));
    EXPECT_EQ(slurp(workspace_ / c.file), c.content) << c.file;
  }
  // The second write of one file needs no Read: the first recorded what it wrote.
  ASSERT_TRUE(call(tool_, {{"file_path", "crlf.txt"}, {"content", "again"}}));
  EXPECT_EQ(slurp(workspace_ / "crlf.txt"), "again");
}

TEST_F(WriteTool, RefusesFileChangedSinceRead) {
  const auto path = put("f.txt", "original");
  ASSERT_TRUE(call(read_, {{"file_path", "f.txt"}}));
  // put writes to disk without touching the cache, so the record still holds "original" and the
  // file no longer matches it.
  put("f.txt", "changed outside");
  EXPECT_EQ(error_text(call(tool_, {{"file_path", "f.txt"}, {"content", "mine"}})),
            "tool execution failed: File has been modified since read, either by the user or by a linter. Read it "
            "again before attempting to write it.");
  EXPECT_EQ(slurp(path), "changed outside");
  // The refused write must leave the record alone. Had it been updated to the text on disk, a
  // second attempt would pass without a new Read.
  EXPECT_EQ(get_file_state(context_.file_state_cache, path)->content, "original");
}

TEST_F(WriteTool, FailuresChangeNothing) {
  fs::create_directory(workspace_ / "adir");
  // The JSON string "text" lacks both keys, and its message shows that file_path is checked before
  // content. A content that is not a string counts as missing.
  struct Case {
    json input;
    std::string error;
  } cases[] = {
      {"text", "tool execution failed: Missing required: file_path"},
      {{{"content", "x"}}, "tool execution failed: Missing required: file_path"},
      {{{"file_path", "a.txt"}}, "tool execution failed: Missing required: content"},
      {{{"file_path", "a.txt"}, {"content", 3}}, "tool execution failed: Missing required: content"},
      {{{"file_path", "../a.txt"}, {"content", "x"}},
       "permission denied: Relative path must stay inside workspace: ../a.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text(call(tool_, c.input)), c.error) << c.input.dump();
  // A folder passes the path check and fails only when it is written to. Just the start of the
  // message is compared; the rest depends on the underlying error.
  const std::string dir_error = error_text(call(tool_, {{"file_path", "adir"}, {"content", "x"}}));
  EXPECT_TRUE(dir_error.starts_with("tool execution failed: Failed to write file: ")) << dir_error;
  EXPECT_TRUE(fs::is_directory(workspace_ / "adir"));
  EXPECT_FALSE(fs::exists(workspace_ / "a.txt"));
  EXPECT_EQ(context_.file_state_cache->size(), 0u);
  // No temporary sibling is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(workspace_), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace tarvo::runtime::tools::file
