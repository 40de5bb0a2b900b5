#include "storage/text_io.h"

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_home.h"

namespace {

using tarvo::storage::read_file_bytes_checking_utf8;

// The file is read in pieces of 256 KiB and checked piece by piece: a character cut by a piece's end, or a
// bad byte on either side of it, must be judged as in the whole text.
TEST(TextIo, Utf8IsCheckedAcrossTheReadPieces) {
  constexpr std::size_t kPiece = 256 * 1024;
  struct Case {
    const char* name;
    std::string text;
    bool utf8;
  };
  const std::string euro = "\xE2\x82\xAC";
  std::vector<Case> cases;
  for (std::size_t cut = 1; cut <= 3; ++cut)
    cases.push_back({"character across the cut", std::string(kPiece - cut, 'a') + euro + "b", true});
  cases.push_back({"four-byte character across the cut", std::string(kPiece - 2, 'a') + "\xF0\x9F\x98\x80", true});
  cases.push_back({"character cut short at the end", std::string(kPiece + 10, 'a') + "\xE2\x82", false});
  cases.push_back({"lead byte before the cut, ASCII after", std::string(kPiece - 1, 'a') + "\xE2" + "bc", false});
  cases.push_back({"stray continuation after the cut", std::string(kPiece, 'a') + "\x82" + "b", false});
  cases.push_back({"five continuation bytes across the cut",
                   std::string(kPiece - 2, 'a') + "\xE2\x82\xAC\x82\x82\x82", false});
  cases.push_back({"bad byte far into the second piece", std::string(kPiece + 5000, 'a') + "\xFF", false});
  cases.push_back({"empty", "", true});
  cases.push_back({"small", "\xE5\xAF\xB9\xE8\xAF\x9D", true});
  tarvo::testing::TempDir dir;
  for (const auto& c : cases) {
    const auto path = dir.path() / "f.txt";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.text;
    auto read = read_file_bytes_checking_utf8(path);
    ASSERT_TRUE(read) << c.name;
    EXPECT_EQ(read->bytes, c.text) << c.name;
    EXPECT_EQ(read->utf8, c.utf8) << c.name;
  }
}

TEST(TextIo, AMissingFileIsAnError) {
  tarvo::testing::TempDir dir;
  EXPECT_FALSE(read_file_bytes_checking_utf8(dir.path() / "absent"));
}

}  // namespace
