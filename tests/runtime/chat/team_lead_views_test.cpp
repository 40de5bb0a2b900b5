/*
 * Reads small chat histories, given as lists of JSON messages, for the state of a team lead:
 * whether the turn belongs to a lead, which experts are declared, which teammates were spawned and
 * who has yet to speak. Declared names come from a roster in a user message, or from the spawn
 * results when a host prompt is present. The pending and all-spawned answers both build on that
 * declared set, so an empty set gives nothing pending and also not all spawned. The XML escaping
 * helpers are checked at the end.
 */
#include "runtime/chat/team_lead_views.h"

#include <gtest/gtest.h>

#include "common/xml_text.h"

namespace tarvo::runtime::chat {
namespace {

using nlohmann::json;
using Names = std::vector<std::string>;

json user(std::string text) { return json{{"role", "user"}, {"content", std::move(text)}}; }
json assistant(std::string text) { return json{{"role", "assistant"}, {"content", std::move(text)}}; }
json agent_result(std::string text) {
  return json{{"role", "tool"}, {"name", "Agent"}, {"content", std::move(text)}};
}
// The sender goes into the attribute unescaped, so a case can pass text that already holds an
// entity and see how it is compared.
json peer(std::string sender) {
  return user("<peer-messages>\n  <peer-message from=\"" + sender +
              "\" variant=\"text\">hi</peer-message>\n"
              "</peer-messages>");
}
// The set iterates in byte order, so the expected vectors must be written in byte order too.
Names sorted(const std::set<std::string>& s) { return Names(s.begin(), s.end()); }

TEST(TeamLeadViews, LeadFlagMarkers) {
  struct Case {
    const char* name;
    std::vector<json> messages;
    bool lead;
  };
  // A roster counts for the flag only with the Chinese heading and at least one entry; the English
  // heading does not set it. Content is searched when it is a string or an object with a text key,
  // while arrays are passed over.
  const std::vector<Case> cases = {
      {"language rule", {user("规则：必须全程使用中文。")}, true},
      {"roster heading with entry", {assistant("# 团队成员\n[name=\"A\"]")}, true},
      {"roster heading without entry", {user("# 团队成员\n无")}, false},
      {"host task", {json{{"role", "system"}, {"content", "你现在的任务是为用户主持一场辩论"}}}, true},
      {"english roster alone", {user("# Team members\n[name=\"A\"]")}, false},
      {"object content text", {json{{"role", "user"}, {"content", {{"text", "必须全程使用中文"}}}}}, true},
      {"array content is not looked into",
       {json{{"role", "user"}, {"content", json::array({"必须全程使用中文"})}}},
       false},
      {"not an object", {json("必须全程使用中文")}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_team_lead_turn(c.messages), c.lead) << c.name;
}

TEST(TeamLeadViews, RosterEntries) {
  struct Case {
    const char* name;
    std::vector<json> messages;
    Names declared;
  };
  // A name runs up to the next quote followed by a bracket. In the missing-closing case B
  // therefore swallows the start of the next entry and becomes one odd name, and C is never seen
  // by itself. The ideographic space after B shows that trimming covers more than ASCII blanks.
  const std::vector<Case> cases = {
      {"trimmed, dots, empty and reserved skipped",
       {user("# 团队成员\n[name=\" A \"] [name=\"B\u3000\"] [name=\"...\"] [name=\"\"] [name=\"moderator\"] "
             "[name=\"team-lead\"] [name=\"lead\"] [name=\"system\"]")},
       {"A", "B"}},
      {"english heading", {user("# Team members\n[name=\"Ann\"]")}, {"Ann"}},
      {"only in an assistant message", {assistant("# 团队成员\n[name=\"A\"]")}, {}},
      {"without heading", {user("[name=\"A\"]")}, {}},
      {"missing closing ends the message's scan",
       {user("# 团队成员\n[name=\"A\"] [name=\"B\" [name=\"C\"]")},
       {"A", "B\" [name=\"C"}},
      {"unclosed last entry", {user("# 团队成员\n[name=\"A\"] [name=\"B")}, {"A"}},
      {"several messages",
       {user("# 团队成员\n[name=\"A\"]"), user("# Team members\n[name=\"Z\"]")},
       {"A", "Z"}},
  };
  for (const auto& c : cases) EXPECT_EQ(sorted(collect_declared_experts(c.messages)), c.declared) << c.name;
  // The same assistant roster that declares nobody in the table above still marks the turn as a
  // lead's: the two functions accept different roles.
  EXPECT_TRUE(is_team_lead_turn({assistant("# 团队成员\n[name=\"A\"]")}));
}

TEST(TeamLeadViews, SpawnedTeammatesAndHostPromptFallback) {
  // Only the first two count. A spawn needs the role tool, the name Agent and content that parses
  // to an object with the spawned status; each later entry misses one of these.
  const std::vector<json> spawned = {
      agent_result(R"({"status":"teammate_spawned","name":"甲"})"),
      agent_result(R"({"status":"teammate_spawned","name":" 乙 "})"),
      agent_result("not json"),
      agent_result(R"({"status":"completed","name":"丙"})"),
      agent_result(R"(["teammate_spawned"])"),
      json{{"role", "tool"}, {"name", "Read"}, {"content", R"({"status":"teammate_spawned","name":"丁"})"}},
      json{{"role", "user"}, {"name", "Agent"}, {"content", R"({"status":"teammate_spawned","name":"戊"})"}},
  };
  // Spawned names keep their blanks, unlike roster names, and the leading space (0x20) sorts that
  // name first.
  EXPECT_EQ(sorted(collect_spawned_teammates(spawned)), (Names{" 乙 ", "甲"}));
  // Without a roster the spawned teammates are the declared ones only under the host prompt.
  EXPECT_TRUE(collect_declared_experts(spawned).empty());
  EXPECT_TRUE(pending_expert_names(spawned).empty());
  std::vector<json> hosted = spawned;
  // One heading is enough to count as a host prompt. It sits in a user message here and in
  // assistant messages in the loop below, so both roles are accepted.
  hosted.push_back(user("# 本地运行约束\n..."));
  EXPECT_EQ(sorted(collect_declared_experts(hosted)), (Names{" 乙 ", "甲"}));
  EXPECT_TRUE(all_declared_experts_spawned(hosted));
  EXPECT_FALSE(all_declared_experts_spawned(spawned));  // nobody declared
  for (const char* marker :
       {"# Local runtime constraints", "Your task is to host", "你现在的任务是为用户主持一场"})
    EXPECT_TRUE(has_lead_host_prompt({assistant(marker)})) << marker;
  EXPECT_FALSE(has_lead_host_prompt({user("# 团队成员")}));
}

TEST(TeamLeadViews, PendingExpertsInByteOrder) {
  // The Chinese name stands first in the roster but its first byte is above ASCII, so it must come
  // last in the result. Roster order would fail here.
  const json roster = user("# 团队成员\n[name=\"赵\"] [name=\"A\"] [name=\"B\"]");
  EXPECT_EQ(pending_expert_names({roster, peer("B")}), (Names{"A", "赵"}));
  struct Case {
    const char* name;
    std::vector<json> extra;
    Names pending;
  };
  const std::vector<Case> cases = {
      {"nobody spoke", {}, {"A", "B", "赵"}},
      {"lead and system never count", {peer("team-lead"), peer("system")}, {"A", "B", "赵"}},
      {"sender trimmed", {peer(" A "), peer("赵\t")}, {"B"}},
      {"peer markup in an assistant message does not count",
       {assistant("<peer-message from=\"A\"")},
       {"A", "B", "赵"}},
      {"unclosed sender stops the scan", {user("<peer-message from=\"A")}, {"A", "B", "赵"}},
      {"markup escapes are not decoded", {peer("A&amp;")}, {"A", "B", "赵"}},
  };
  for (const auto& c : cases) {
    // Each case starts again from the roster alone, so a peer message of one case cannot mark an
    // expert as heard in the next.
    std::vector<json> messages{roster};
    messages.insert(messages.end(), c.extra.begin(), c.extra.end());
    EXPECT_EQ(pending_expert_names(messages), c.pending) << c.name;
  }
  EXPECT_TRUE(pending_expert_names({peer("A")}).empty());  // nobody declared: nothing pending
}

TEST(TeamLeadViews, AllDeclaredSpawned) {
  const json roster = user("# 团队成员\n[name=\"A\"] [name=\"B\"] [name=\"C\"]");
  const json a = agent_result(R"({"status":"teammate_spawned","name":"A"})");
  const json b = agent_result(R"({"status":"teammate_spawned","name":"B"})");
  const json c = agent_result(R"({"status":"teammate_spawned","name":"C"})");
  // Two of three spawned is not enough; the answer turns true only with the spawn of C.
  EXPECT_FALSE(all_declared_experts_spawned({roster, a, b}));
  EXPECT_TRUE(all_declared_experts_spawned({roster, a, b, c}));
}

TEST(TeamLeadViews, Escaping) {
  // Text escaping does not recognise existing entities: the ampersand of an escaped less-than sign
  // is escaped again. The attribute form also replaces double quotes, while tabs and apostrophes
  // stay as they are.
  EXPECT_EQ(tarvo::escape_xml_text("a<b & c>"), "a&lt;b &amp; c&gt;");
  EXPECT_EQ(tarvo::escape_xml_text("&lt;"), "&amp;lt;");
  EXPECT_EQ(escape_xml_attr("say \"hi\"\t<&>'"), "say &quot;hi&quot;\t&lt;&amp;&gt;'");
}

}  // namespace
}  // namespace tarvo::runtime::chat
