// Read against real files: whole and line reads, budgets, binary and media detection, and the cache.
#include "runtime/tools/file/read_tool.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include "common/async/block_on.h"
#include "file_tool_fixture.h"
#include "runtime/tools/file/workspace.h"

namespace tarvo::runtime::tools::file {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::error_text;
using testing::FileToolFixture;

class ReadTool : public FileToolFixture {
 protected:
  // A failed call is recorded with ADD_FAILURE, because the ASSERT macros cannot be used in a
  // function that returns a value. The caller then goes on with an empty object. Every successful
  // read also has its text checked against the two-space dump of its data.
  json read(json input) {
    auto r = call(tool_, std::move(input));
    if (!r) {
      ADD_FAILURE() << tool_error_text(r.error());
      return json::object();
    }
    EXPECT_EQ(r->tool_name, "Read");
    EXPECT_EQ(r->content, r->data.dump(2));
    return r->data;
  }
  // Sets access and modification time to a whole second, so a recorded modified_secs can be
  // compared exactly and a later change does not depend on the clock's resolution.
  static void set_mtime(const fs::path& path, time_t secs) {
    struct utimbuf times{secs, secs};
    ASSERT_EQ(::utime(path.c_str(), &times), 0);
  }
  // The qualifier is needed: inside this class plain ReadTool means the fixture itself.
  file::ReadTool tool_;
};

TEST_F(ReadTool, SlotsAndCatalogEntry) {
  EXPECT_EQ(tool_.name(), "Read");
  EXPECT_TRUE(tool_.is_concurrency_safe(json::object()));
  EXPECT_TRUE(tool_.flag_c());
  EXPECT_FALSE(tool_.flag_a());
  EXPECT_FALSE(tool_.flag_b());
  EXPECT_FALSE(tool_.flag_d());
  EXPECT_TRUE(tool_.cancellation_flag());
  // catalog_entry is asynchronous, so it is run to its end on the fixture's executor before the
  // comparison.
  const auto entry = async::block_on(runtime_.executor(), tool_.catalog_entry());
  EXPECT_EQ(entry, *lookup_catalog_tool_meta("Read"));
}

TEST_F(ReadTool, WholeAndLineModes) {
  put("crlf.txt", "a\r\nb");
  // Fourteen bytes and three lines: the final line feed ends the third line and does not open a
  // fourth.
  put("three.txt", "one\ntwo\nthree\n");
  put("empty.txt", "");
  // A row names only the keys it cares about; other keys in the result are not compared, apart
  // from the checks made for every row in the loop.
  struct Case {
    const char* name;
    json input;
    json expected;  // the keys that must match
    bool no_truncated;
  } cases[] = {
      {"whole", {{"file_path", "three.txt"}}, {{"content", "one\ntwo\nthree\n"}, {"size", 14}}, true},
      {"crlf line keeps terminator",
       {{"file_path", "crlf.txt"}, {"offset", 1}, {"limit", 1}},
       {{"content", "a\r\n"}, {"total_lines", 2}, {"lines_returned", 1}, {"start_line", 1}},
       true},
      {"offset 0 is line 1",
       {{"file_path", "three.txt"}, {"offset", 0}, {"limit", 2}},
       {{"content", "one\ntwo\n"}, {"start_line", 1}, {"lines_returned", 2}, {"total_lines", 3}},
       true},
      {"limit only starts at 1",
       {{"file_path", "three.txt"}, {"limit", 1}},
       {{"content", "one\n"}, {"start_line", 1}},
       true},
      {"beyond the end",
       {{"file_path", "three.txt"}, {"offset", 9}},
       {{"content", ""}, {"lines_returned", 0}, {"total_lines", 3}},
       true},
      {"middle lines", {{"file_path", "three.txt"}, {"offset", 2}}, {{"content", "two\nthree\n"}}, true},
      {"negative offset is absent", {{"file_path", "three.txt"}, {"offset", -3}}, {{"content", "one\ntwo\nthree\n"}}, true},
      {"empty whole", {{"file_path", "empty.txt"}}, {{"content", ""}, {"size", 0}}, true},
      {"empty lines",
       {{"file_path", "empty.txt"}, {"offset", 1}},
       {{"content", ""}, {"total_lines", 0}, {"lines_returned", 0}},
       true},
  };
  for (const auto& c : cases) {
    const json out = read(c.input);
    // A key missing from the result reads as JSON null, which equals none of the expected values,
    // so absence fails the row as well.
    for (const auto& [key, value] : c.expected.items()) EXPECT_EQ(out.value(key, json()), value) << c.name << " " << key;
    EXPECT_EQ(out["file_path"], c.input["file_path"]) << c.name;
    if (c.no_truncated) { EXPECT_FALSE(out.contains("truncated")) << c.name; }
    // A non-negative offset makes it a line read, which reports total_lines. The row with offset
    // -3 is skipped because it is answered as a whole read.
    if (c.input.contains("offset") && c.input["offset"].get<int>() >= 0) { EXPECT_TRUE(out.contains("total_lines")); }
  }
}

TEST_F(ReadTool, BudgetCutsAtCharacterBoundary) {
  // The literal is split because a hex escape takes every hex digit that follows: unsplit,
  // "\xACcd" would be read as one oversized escape. The file has 2 + 3 + 2 = 7 bytes.
  put("u.txt", "ab\xE2\x82\xAC" "cd");  // a 3-byte euro sign at bytes 2..4
  // Four bytes would end inside the euro sign, which needs bytes 2 to 4, so the cut moves back to
  // byte 2. The size still tells the full 7 bytes.
  json whole = read({{"file_path", "u.txt"}, {"max_bytes", 4}});
  EXPECT_EQ(whole["content"], "ab");
  EXPECT_EQ(whole["truncated"], true);
  EXPECT_EQ(whole["message"], kReadTruncatedMessage);
  EXPECT_EQ(whole["size"], 7);

  // In line mode the cut falls at the same character boundary, but the message is the one for
  // ranges.
  json lines = read({{"file_path", "u.txt"}, {"offset", 1}, {"max_bytes", 3}});
  EXPECT_EQ(lines["content"], "ab");
  EXPECT_EQ(lines["message"], kReadRangeTruncatedMessage);

  // The capability's cap wins over the input.
  with_capability([](CapabilityContext& cap) { cap.read_size_cap = 2; });
  // A new cache, so the records of the two reads above play no part in the capped one.
  context_.file_state_cache = new_file_state_cache();
  json capped = read({{"file_path", "u.txt"}, {"max_bytes", 100}});
  EXPECT_EQ(capped["content"], "ab");
  EXPECT_EQ(capped["truncated"], true);

  // A budget that ends inside the very first character leaves nothing, and the flag reports the
  // cut. A budget equal to the length cuts nothing.
  EXPECT_EQ(truncate_at_char_boundary("\xE2\x82\xAC", 2), (std::pair<std::string_view, bool>{"", true}));
  EXPECT_EQ(truncate_at_char_boundary("abc", 3), (std::pair<std::string_view, bool>{"abc", false}));
}

TEST_F(ReadTool, InvalidUtf8ReadsWithReplacement) {
  // In UTF-8 the byte E9 opens a three-byte sequence, and the line feed after it cannot continue
  // one. That single byte becomes U+FFFD, encoded as EF BF BD, and the line feed survives.
  put("latin1.txt", "caf\xE9\n");
  EXPECT_EQ(read({{"file_path", "latin1.txt"}})["content"], "caf\xEF\xBF\xBD\n");
}

TEST_F(ReadTool, BinaryAndMediaShapes) {
  std::string vt(1000, 'a');
  // The last index written is 109 * 9 = 981, so all 110 positions are distinct and lie inside the
  // 1000 bytes.
  for (int i = 0; i < 110; ++i) vt[i * 9] = '\v';  // 11 % vertical tabs
  std::string ten(1000, 'a');
  for (int i = 0; i < 100; ++i) ten[i * 9] = '\v';  // exactly 10 %: still text
  // This starts with the ZIP signature, yet the .docx extension decides the type; arch.dat has no
  // such extension and is recognised as a ZIP by its bytes.
  std::string docx = std::string("PK\x03\x04", 4) + "rest-of-zip";
  struct Case {
    const char* file;
    // Contents with a NUL are built with an explicit length, since the constructor from a plain
    // literal would stop at the first NUL.
    std::string bytes;
    const char* media_type;  // nullptr: text
  } cases[] = {
      {"vt.txt", vt, "application/octet-stream"},
      {"ten.txt", ten, nullptr},
      {"report.PDF", "plain text", "application/pdf"},
      {"nul.txt", std::string("ab\0cd", 5), "application/octet-stream"},
      {"pic.dat", std::string("\x89PNG\r\n\x1a\n\0\0", 10), "image/png"},
      {"doc.docx", docx, "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"arch.dat", std::string("PK\x05\x06\0", 5), "application/zip"},
      {"g.bin", std::string("\x1f\x8b\x08\0", 4), "application/gzip"},
      {"data.csv", "a,b\n1,2\n", nullptr},
      {"pic.Jpeg", "not really", "image/jpeg"},
  };
  for (const auto& c : cases) {
    put(c.file, c.bytes);
    // The offset asks for a line range on purpose, so that a binary answer has a range to report
    // as ignored.
    const json out = read({{"file_path", c.file}, {"offset", 1}});
    if (!c.media_type) {
      EXPECT_FALSE(out.contains("binary")) << c.file;
      continue;
    }
    EXPECT_EQ(out["binary"], true) << c.file;
    EXPECT_EQ(out["media_type"], c.media_type) << c.file;
    EXPECT_EQ(out["content"], "") << c.file;
    EXPECT_EQ(out["size"], c.bytes.size()) << c.file;
    EXPECT_EQ(out["message"], kReadBinaryMessage) << c.file;
    EXPECT_EQ(out["range_ignored"], true) << c.file;
    // A binary read leaves no record in the cache, so it cannot later stand for content the caller
    // has seen.
    EXPECT_FALSE(get_file_state(context_.file_state_cache, workspace_ / c.file)) << c.file;
  }
  // Without an offset or limit there is no range to ignore, and the key is absent.
  EXPECT_FALSE(read({{"file_path", "report.PDF"}}).contains("range_ignored"));
  // Only the last suffix counts, and its case does not matter: x.tar.GZ is looked up as gz.
  EXPECT_EQ(media_type_for_extension("x.tar.GZ"), "application/gzip");
  EXPECT_EQ(media_type_for_extension("noext"), std::nullopt);
  EXPECT_EQ(media_type_for_extension("x.svg"), std::nullopt);
  EXPECT_FALSE(looks_binary_prefix(""));
  // Only the first 8192 bytes are looked at.
  EXPECT_FALSE(looks_binary_prefix(std::string(8192, 'a') + std::string(1, '\0')));
  // More than a tenth of the probe in control bytes other than tab, line feed, form feed and carriage
  // return, counted wherever they sit in it (spread over the whole probe, or packed at its end).
  const auto with_controls = [](std::size_t size, std::size_t controls, std::size_t step, char control) {
    std::string bytes(size, 'a');
    // Control bytes are placed backwards from the last byte, so (controls - 1) * step must stay
    // below size: 819 * 10 = 8190 still fits into 8192.
    for (std::size_t i = 0; i < controls; ++i) bytes[size - 1 - i * step] = control;
    return bytes;
  };
  // A tenth of 8192 is 819.2, so 819 controls are text and 820 are binary; of 20 bytes, 2 are text
  // and 3 are binary. In the 20000-byte row the controls fill positions 11809 to 19999, all beyond
  // the probe.
  const struct {
    std::size_t size, controls, step;
    char control;
    bool binary;
  } probes[] = {
      {8192, 819, 10, '\x01', false}, {8192, 820, 10, '\x01', true}, {8192, 820, 1, '\x1f', true},
      {8192, 819, 1, '\x1b', false},  {8192, 4096, 2, '\n', false},  {8192, 4096, 2, '\t', false},
      {20, 2, 3, '\x7f', false},      {20, 3, 3, '\x0b', true},      {20000, 820, 10, '\x02', false},
      {8192, 8192, 1, '\x01', true},
  };
  for (const auto& c : probes)
    EXPECT_EQ(looks_binary_prefix(with_controls(c.size, c.controls, c.step, c.control)), c.binary)
        << c.size << " bytes, " << c.controls << " of " << static_cast<int>(c.control);
}

TEST_F(ReadTool, SecondWholeReadIsCachedUntilTouched) {
  const auto path = put("c.txt", "cached text\n");
  set_mtime(path, 1700000000);
  EXPECT_FALSE(read({{"file_path", "c.txt"}}).contains("cached"));
  auto state = get_file_state(context_.file_state_cache, path);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->modified_secs, 1700000000u);
  // hash_of gives an optional within an optional: the outer one tells whether the path has an
  // entry, the inner one whether that entry has a hash.
  EXPECT_EQ(context_.file_state_cache->hash_of(path)->value(), file_content_hash("cached text\n"));

  json second = read({{"file_path", "c.txt"}});
  EXPECT_EQ(second["cached"], true);
  EXPECT_EQ(second["content"], "cached text\n");
  EXPECT_FALSE(second.contains("truncated"));

  // A line read never takes the shortcut.
  EXPECT_FALSE(read({{"file_path", "c.txt"}, {"limit", 5}}).contains("cached"));
  // The line read replaced the whole-file record, so the next whole read goes to disk again.
  EXPECT_FALSE(read({{"file_path", "c.txt"}}).contains("cached"));
  // The read before this one went to disk and recorded the whole file again, so the shortcut is
  // back.
  EXPECT_EQ(read({{"file_path", "c.txt"}})["cached"], true);

  // Only the time moves and the bytes stay the same, yet the next read must go to disk: the
  // shortcut relies on the modification time.
  set_mtime(path, 1700000100);
  EXPECT_FALSE(read({{"file_path", "c.txt"}}).contains("cached"));
}

TEST_F(ReadTool, Failures) {
  fs::create_directory(workspace_ / "dir");
  // An input that is not an object and a path that is not a string both count as a missing
  // file_path. A folder and an absent file share one message, which repeats the path as it was
  // given.
  struct Case {
    json input;
    std::string error;
  } cases[] = {
      {json::array(), "tool execution failed: Missing required: file_path"},
      {{{"file_path", 7}}, "tool execution failed: Missing required: file_path"},
      {{{"file_path", "dir"}}, "tool execution failed: Not a file: dir"},
      {{{"file_path", "missing.txt"}}, "tool execution failed: Not a file: missing.txt"},
      {{{"file_path", "a/../b"}}, "permission denied: Relative path must stay inside workspace: a/../b"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text(call(tool_, c.input)), c.error) << c.input.dump();
  // None of the failed calls may leave an entry behind.
  EXPECT_EQ(context_.file_state_cache->size(), 0u);
}

}  // namespace
}  // namespace tarvo::runtime::tools::file
