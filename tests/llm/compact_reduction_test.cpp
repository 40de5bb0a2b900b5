#include <gtest/gtest.h>

#include "common/json.h"
#include "llm/compact_summary_client.h"

namespace tarvo::llm {
namespace {

using nlohmann::json;

json msg(const char* role, const std::string& content) { return json{{"role", role}, {"content", content}}; }

std::string repeat(const std::string& unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

const json kMarker =
    json{{"content", "[conversation content truncated for prompt-too-long retry]"}, {"role", "user"}};

TEST(CompactSummary, ReductionDropsAFifthOfTheTurnGroupsAfterTheLeadingMessages) {
  struct Case {
    std::size_t groups;
    std::size_t dropped;
  };
  for (const Case c : {Case{2, 1}, Case{6, 2}, Case{10, 2}, Case{11, 3}, Case{3, 1}}) {
    std::vector<json> list = {msg("system", "rules"),
                              json{{"role", "user"}, {"isMeta", true}, {"content", "meta"}},
                              msg("assistant", "see protocol_path_anthropic")};
    for (std::size_t g = 0; g < c.groups; ++g) {
      list.push_back(msg("user", "u" + std::to_string(g)));
      list.push_back(msg("assistant", "a" + std::to_string(g)));
    }
    auto out = reduce_messages_for_retry(list);
    ASSERT_EQ(out.size(), 3 + 2 * (c.groups - c.dropped)) << c.groups;
    EXPECT_EQ(out[2], list[2]);
    EXPECT_EQ(out[3], msg("user", "u" + std::to_string(c.dropped))) << c.groups;
  }
}

TEST(CompactSummary, ReductionGroupsAndPrefixEdges) {
  // The rest opens with a user message: u1 a1 | u2 -> the first group goes.
  EXPECT_EQ(reduce_messages_for_retry({msg("user", "u1"), msg("assistant", "a1"), msg("user", "u2")}),
            (std::vector<json>{msg("user", "u2")}));
  // Lists that cannot be reduced come back unchanged.
  EXPECT_EQ(reduce_messages_for_retry({msg("user", "only")}), (std::vector<json>{msg("user", "only")}));
  const std::vector<json> sys_user = {msg("system", "s"), msg("user", "u")};
  EXPECT_EQ(reduce_messages_for_retry(sys_user), sys_user);
  // A non-object ends the prefix and never opens a group; "isMeta" must be the boolean.
  const std::vector<json> odd = {
      msg("system", "s"),    json{{"role", "user"}, {"isMeta", "true"}, {"content", "x"}},
      json("not an object"), msg("assistant", "a"),
      msg("user", "u2"),     msg("assistant", "b")};
  auto out = reduce_messages_for_retry(odd);
  EXPECT_EQ(out, (std::vector<json>{msg("system", "s"), msg("user", "u2"), msg("assistant", "b")}));
  // A non-object first message: no prefix at all.
  const std::vector<json> first_odd = {json(5), msg("user", "u"), msg("assistant", "a")};
  EXPECT_EQ(reduce_messages_for_retry(first_odd),
            (std::vector<json>{msg("user", "u"), msg("assistant", "a")}));
}

TEST(CompactSummary, SingleGroupShrinksTheLongestMessageOrFallsBackToTheMarker) {
  const std::string thousand = repeat("x", 1000);
  auto out =
      reduce_messages_for_retry({msg("system", "s"), msg("user", thousand), msg("assistant", "short")});
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[1]["content"],
            repeat("x", 800) + "\n[truncated for prompt-too-long retry: original chars=1000]");
  EXPECT_EQ(out[2], msg("assistant", "short"));

  // 257 ASCII characters: the shortened copy with its note is longer, so the marker replaces the rest.
  EXPECT_EQ(
      reduce_messages_for_retry({msg("system", "s"), msg("user", repeat("a", 257)), msg("assistant", "b")}),
      (std::vector<json>{msg("system", "s"), kMarker}));
  // 257 ideographs (three bytes each): the copy is smaller and is used.
  auto cjk =
      reduce_messages_for_retry({msg("system", "s"), msg("user", repeat("字", 257)), msg("assistant", "b")});
  ASSERT_EQ(cjk.size(), 3u);
  EXPECT_EQ(cjk[1]["content"],
            repeat("字", 205) + "\n[truncated for prompt-too-long retry: original chars=257]");

  // Array content never qualifies.
  const json parts =
      json{{"role", "user"}, {"content", json::array({json{{"type", "text"}, {"text", thousand}}})}};
  EXPECT_EQ(reduce_messages_for_retry({parts, msg("assistant", "b")}), (std::vector<json>{kMarker}));

  // Equally long shortened copies: the last one is chosen.
  auto tie = reduce_messages_for_retry({msg("user", repeat("p", 600)), msg("assistant", repeat("q", 600))});
  ASSERT_EQ(tie.size(), 2u);
  EXPECT_EQ(tie[0], msg("user", repeat("p", 600)));
  EXPECT_NE(tie[1]["content"].get<std::string>().find("original chars=600"), std::string::npos);
}

TEST(CompactSummary, ShrinkQualifiesOnlyAboveTwoHundredFiftySixCharacters) {
  EXPECT_FALSE(shrink_message_content(msg("user", repeat("a", 256))));
  EXPECT_FALSE(shrink_message_content(json("text")));
  auto s = shrink_message_content(json{{"role", "tool"}, {"name", "Read"}, {"content", repeat("b", 300)}});
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)["name"], "Read");
  EXPECT_EQ((*s)["content"],
            repeat("b", 240) + "\n[truncated for prompt-too-long retry: original chars=300]");
}

}  // namespace
}  // namespace tarvo::llm
