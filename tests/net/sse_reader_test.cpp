/*
 * Feeds bytes to SseReader in chosen pieces and checks which blocks come out and what stays
 * behind, then checks how parse_sse_block turns one block into fields. The two halves are
 * independent: the reader only finds where blocks end, and the parser gets block text written by
 * hand. The reader tests compare whole sequences of blocks, so a lost, doubled or shifted
 * separator shows up wherever it happens.
 */
#include "net/sse_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using tarvo::net::parse_sse_block;
using tarvo::net::SseReader;

namespace {
// Drains the reader after each push, so a block is taken as soon as its separator is complete and
// later pushes start from the leftover.
std::vector<std::string> cut(const std::vector<std::string>& pushes, std::string* rest = nullptr) {
  SseReader reader;
  std::vector<std::string> blocks;
  for (const auto& p : pushes) {
    reader.push(p);
    while (auto b = reader.next()) blocks.push_back(b->text);
  }
  // Taken after the last drain, so it holds just the bytes that no separator has closed.
  if (rest) *rest = reader.take_rest();
  return blocks;
}
}  // namespace

TEST(Sse, BlocksEndAtTheFirstSeparatorOfEitherKind) {
  struct Case {
    const char* name;
    std::vector<std::string> pushes;
    std::vector<std::string> blocks;
    std::string rest;
  };
  // "data: 1\r\n\ndata: 2" has its first separator at "\n\n", so the "\r" before it stays in the
  // block. In "a\n\r\nb" the line feeds are not adjacent and there is no "\r\n\r\n", so it does
  // not split.
  std::vector<Case> cases = {
      {"lf", {"event: a\ndata: 1\n\nevent: b\ndata: 2\n\n"}, {"event: a\ndata: 1", "event: b\ndata: 2"}, ""},
      {"crlf", {"data: 1\r\n\r\ndata: 2\r\n\r\n"}, {"data: 1", "data: 2"}, ""},
      {"mixed in one body",
       {"data: 1\r\n\r\ndata: 2\n\ndata: 3\r\n\r\n"},
       {"data: 1", "data: 2", "data: 3"},
       ""},
      {"lf pair after a cr", {"data: 1\r\n\ndata: 2"}, {"data: 1\r"}, "data: 2"},
      {"lf cr lf is no separator", {"a\n\r\nb\n\n"}, {"a\n\r\nb"}, ""},
      {"separator split across pushes",
       {"data: 1\r", "\n", "\r", "\ndata: 2\n", "\n"},
       {"data: 1", "data: 2"},
       ""},
      {"byte by byte", {"d", ":", "x", "\n", "\n", "e", "\r", "\n", "\r", "\n"}, {"d:x", "e"}, ""},
      {"empty blocks are handed out", {"\n\n\n\ndata: x\n\n"}, {"", "", "data: x"}, ""},
      {"incomplete tail stays", {"data: 1\n\ndata: par", "tial"}, {"data: 1"}, "data: partial"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string rest;
    EXPECT_EQ(cut(c.pushes, &rest), c.blocks);
    EXPECT_EQ(rest, c.rest);
  }
}

TEST(Sse, EveryCutOfABodyGivesTheBlocksOfOnePush) {
  // Pieces of every size up to past two words, so that separators fall at each offset of a piece and
  // pieces without a line feed come between the ones that hold one.
  const std::string body =
      "event: a\ndata: {\"x\":1}\n\n: note\r\n\r\ndata: 中文 and more text here\r\n\ndata: z\n\n\n\nid: 7\ndata: "
      "last\r\n\r\ntail";
  std::string whole_rest;
  const auto whole = cut({body}, &whole_rest);
  // The six blocks include one ending in "\r" and one empty block, from the four line feeds after
  // "data: z"; "tail" is the rest.
  ASSERT_EQ(whole.size(), 6u);
  for (std::size_t size = 1; size <= 20; ++size) {
    std::vector<std::string> pieces;
    for (std::size_t i = 0; i < body.size(); i += size) pieces.push_back(body.substr(i, size));
    std::string rest;
    EXPECT_EQ(cut(pieces, &rest), whole) << "pieces of " << size;
    EXPECT_EQ(rest, whole_rest) << "pieces of " << size;
  }
}

TEST(Sse, ManySmallBlocksInOneLargePushStayLinear) {
  // 200k blocks in one push: a reader that rescans or erases the front per block would take minutes.
  std::string body;
  for (int i = 0; i < 200000; ++i) body += (i % 2 ? "data: x\r\n\r\n" : "data: y\n\n");
  SseReader reader;
  reader.push(body);
  std::size_t n = 0;
  while (auto b = reader.next()) {
    // Both "data: x" and "data: y" are 7 bytes, so a separator byte left in a block would change
    // the size.
    ASSERT_EQ(b->text.size(), 7u);
    ++n;
  }
  EXPECT_EQ(n, 200000u);
  EXPECT_EQ(reader.pending_bytes(), 0u);
}

TEST(Sse, BlocksParseIntoEventDataAndId) {
  struct Case {
    const char* name;
    std::string block;
    std::string event, data;
    bool has_data;
    std::optional<std::string> id;
  };
  // Only one space after the colon is dropped: "data:  c" gives " c". A bare "data" line counts as
  // data with an empty value, which has_data tells apart from no data line.
  std::vector<Case> cases = {
      {"named event",
       "event: content.delta\ndata: {\"delta\":\"hi\"}",
       "content.delta",
       "{\"delta\":\"hi\"}",
       true,
       {}},
      {"data lines join", "data: a\ndata:b\ndata:  c", "", "a\nb\n c", true, {}},
      {"comment and id", ": keep-alive\nid: 42\ndata: x", "", "x", true, "42"},
      {"crlf lines", "event: e\r\ndata: 1\r\nid: 7", "e", "1", true, "7"},
      {"field without colon", "data", "", "", true, {}},
      {"no data", "event: ping", "ping", "", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ev = parse_sse_block(c.block);
    EXPECT_EQ(ev.event, c.event);
    EXPECT_EQ(ev.data, c.data);
    EXPECT_EQ(ev.has_data, c.has_data);
    EXPECT_EQ(ev.id, c.id);
  }
  EXPECT_EQ(parse_sse_block("retry: 1500").retry, 1500);
  // Trailing junk voids the whole value; it is not read as 15.
  EXPECT_FALSE(parse_sse_block("retry: 15x").retry);
}
