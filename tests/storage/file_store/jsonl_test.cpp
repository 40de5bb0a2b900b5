/*
 * Checks the append-only log format in which a line counts as a record only if it ends with a
 * commit marker. The writer adds the marker after the JSON, so a line cut short by a crash or met
 * halfway by a reader lacks it and is passed over in silence. A marked line that cannot be decoded
 * is skipped with a warning, and one that is not UTF-8 fails the read. The tests write raw bytes
 * for the odd cases and use the real appender for the round trip and the race between threads.
 */
#include "storage/file_store/jsonl.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "storage/file_store/file_store_test_support.h"

namespace tarvo::storage::file_store {
namespace {

namespace fs = std::filesystem;

// A tab followed by the three bytes of the check mark in UTF-8, four bytes in all. The line feed
// is not included, so the cases can add their own line ending.
const std::string kMark = "\t\xE2\x9C\x93";

// The text may be left out and is then empty, which lets the cases below use {"n":1} as a complete
// record.
struct Item {
  std::uint64_t n = 0;
  std::string text;
  static auto json_record() {
    return tarvo::record("Item", tarvo::field("n", &Item::n), tarvo::field("text", &Item::text).or_default());
  }
};

std::vector<std::uint64_t> numbers(const std::vector<Item>& items) {
  std::vector<std::uint64_t> out;
  for (const auto& i : items) out.push_back(i.n);
  return out;
}

class Jsonl : public test::StoreTest {};

TEST_F(Jsonl, FirstAppendCreatesFoldersAndOneMarkedLine) {
  const fs::path file = root_ / "conversations" / "c1" / "messages.jsonl";
  ASSERT_TRUE(append_json_line(file, Item{1, "two\nlines \"quoted\" 你好"}));
  // The line feed inside the text is written as an escape, which keeps the record on one physical
  // line. Without that the reader would split it in two.
  EXPECT_EQ(read_bytes(file), "{\"n\":1,\"text\":\"two\\nlines \\\"quoted\\\" 你好\"}\t\xE2\x9C\x93\n");
  ASSERT_TRUE(append_json_line(file, Item{2, ""}));
  auto items = read_jsonl<Item>(file);
  ASSERT_TRUE(items) << items.error().full_text();
  EXPECT_EQ(numbers(*items), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ((*items)[0].text, "two\nlines \"quoted\" 你好");
}

TEST_F(Jsonl, OnlyMarkedLinesAreRecords) {
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<std::uint64_t> read;
    std::size_t warnings;
  };
  // Missing markers are silent even when the JSON before them is complete, while each marked line
  // that fails to decode adds one warning: the wrong-shape case has -1 and 1.5 for an unsigned n,
  // so it gives two and still reads 6. White space after the marker is allowed, the ideographic
  // space included, and a last line needs no line feed.
  const Case cases[] = {
      {"empty file", "", {}, 0},
      {"last line without line feed", "{\"n\":1}" + kMark + "\n{\"n\":2}" + kMark, {1, 2}, 0},
      {"unmarked complete record", "{\"n\":1}\n{\"n\":2}" + kMark + "\n", {2}, 0},
      {"torn last line", "{\"n\":1}" + kMark + "\n{\"n\":2,\"te", {1}, 0},
      {"spaces and CR after the marker", "{\"n\":1}" + kMark + "  \r\n{\"n\":2}" + kMark + "\r\n", {1, 2}, 0},
      {"ideographic space after the marker", "{\"n\":1}" + kMark + "\xE3\x80\x80\n", {1}, 0},
      {"blank and white-space lines", "\n   \n\t\n{\"n\":3}" + kMark + "\n\n", {3}, 0},
      {"marker alone", kMark + "\n{\"n\":4}" + kMark + "\n", {4}, 1},
      {"marked line that is not JSON", "{\"n\":" + kMark + "\n{\"n\":5}" + kMark + "\n", {5}, 1},
      {"marked line of the wrong shape",
       "{\"n\":-1}" + kMark + "\n{\"n\":1.5}" + kMark + "\n{\"n\":6}" + kMark,
       {6},
       2},
      {"marker without its tab", "{\"n\":1}\xE2\x9C\x93\n", {}, 0},
      {"unmarked line with bytes that are not UTF-8", "{\"n\":1}\xFF\xFE\n{\"n\":7}" + kMark + "\n", {7}, 0},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path file = root_ / (std::to_string(i++) + ".jsonl");
    write_bytes(file, c.bytes);
    // The log grows over the whole test, so the warnings are counted as the difference before and
    // after this read.
    const auto before = io_logged("WARN", "Skipping malformed JSONL line in " + q(file) + ": ").size();
    auto items = read_jsonl<Item>(file);
    ASSERT_TRUE(items) << items.error().full_text();
    EXPECT_EQ(numbers(*items), c.read);
    EXPECT_EQ(io_logged("WARN", "Skipping malformed JSONL line in " + q(file) + ": ").size() - before,
              c.warnings);
  }
}

// A log that was never written reads as empty and leaves no trace in the log lines, so callers
// need no check that the file exists.
TEST_F(Jsonl, MissingFileIsAnEmptyLog) {
  auto items = read_jsonl<Item>(root_ / "nothing" / "here.jsonl");
  ASSERT_TRUE(items);
  EXPECT_TRUE(items->empty());
  EXPECT_TRUE(log_lines().empty());
}

TEST_F(Jsonl, MarkedLineThatIsNotUtf8FailsTheWholeRead) {
  const fs::path file = root_ / "bad.jsonl";
  write_bytes(
      file, "{\"n\":1}" + kMark + "\n{\"n\":2,\"text\":\"\xC3\x28\"}" + kMark + "\n{\"n\":3}" + kMark + "\n");
  auto items = read_jsonl<Item>(file);
  ASSERT_FALSE(items);
  EXPECT_TRUE(is_invalid_data(items.error()));

  // A folder in place of the file cannot be read.
  fs::create_directories(root_ / "dir.jsonl");
  EXPECT_FALSE(read_jsonl<Item>(root_ / "dir.jsonl"));
}

TEST_F(Jsonl, LinesLongerThanTheBufferAndCrLfSplitAcrossReads) {
  const fs::path file = root_ / "long.jsonl";
  // The first line ends so that its CR is the last byte of the first 8 KiB read and its LF the first of
  // the next.
  const std::string head = "{\"n\":1,\"text\":\"";
  const std::string tail = "\"}" + kMark + "\r";
  // The head has 15 bytes and the tail 7, so with a buffer of 8192 the filler is 8170 bytes. The
  // CR is then byte 8192, and the LF falls into the next read.
  std::string first = head + std::string(kJsonlReadBuffer - head.size() - tail.size(), 'a') + tail + "\n";
  ASSERT_EQ(first.size(), kJsonlReadBuffer + 1);
  // Longer than three full buffers, so the line has to be put together from several reads.
  std::string second = "{\"n\":2,\"text\":\"" + std::string(3 * kJsonlReadBuffer, 'b') + "\"}" + kMark + "\n";
  write_bytes(file, first + second);
  auto items = read_jsonl<Item>(file);
  ASSERT_TRUE(items) << items.error().full_text();
  EXPECT_EQ(numbers(*items), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ((*items)[1].text.size(), 3 * kJsonlReadBuffer);
}

TEST_F(Jsonl, StripCommitMarker) {
  // A marker with nothing before it gives an empty text, which is not the same as no marker. White
  // space is dropped only after the marker, and any other character there, such as the x, means
  // the line is not committed. The last case ends in the middle of a character and must simply
  // give no result.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"{}" + kMark, "{}"},
      {kMark, ""},
      {"{}" + kMark + " \t\r\xE3\x80\x80\xC2\xA0", "{}"},
      {"{}", std::nullopt},
      {"{}\t", std::nullopt},
      {"{}\xE2\x9C\x93", std::nullopt},
      {"", std::nullopt},
      {"{}" + kMark + "x", std::nullopt},
      {"{}\xE4\xBD", std::nullopt},
  };
  for (const auto& [line, json] : cases) {
    auto got = strip_commit_marker(line);
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, json) << line;
  }
}

TEST_F(Jsonl, ReaderRacingAWriterSeesOnlyWholeRecords) {
  const fs::path file = root_ / "race.jsonl";
  constexpr std::uint64_t kLines = 300;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    // Long lines, so a reader often meets one half-written.
    for (std::uint64_t n = 0; n < kLines; ++n)
      EXPECT_TRUE(
          append_json_line(file, Item{n, std::string(20000 + n * 7, static_cast<char>('a' + n % 26))}));
    done = true;
  });
  std::size_t last = 0;
  int reads = 0;
  // The second condition makes sure of at least one read even if the writer has finished before
  // the loop begins.
  while (!done || reads == 0) {
    auto items = read_jsonl<Item>(file);
    ASSERT_TRUE(items) << items.error().full_text();
    // The file only grows, so a later read may show more records but not fewer.
    ASSERT_GE(items->size(), last) << "records never disappear";
    for (std::uint64_t n = 0; n < items->size(); ++n) {
      ASSERT_EQ((*items)[n].n, n);
      // The length follows from n, from 20000 for the first record to 22093 for n = 299, so a
      // record cut short or joined with its neighbour would show here.
      ASSERT_EQ((*items)[n].text.size(), 20000 + n * 7);
    }
    last = items->size();
    ++reads;
  }
  writer.join();
  auto all = read_jsonl<Item>(file);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), kLines);
  EXPECT_TRUE(io_logged("WARN", "Skipping malformed").empty()) << "a torn line is never taken for a record";
}

}  // namespace
}  // namespace tarvo::storage::file_store
