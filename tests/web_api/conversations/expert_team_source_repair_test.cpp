#include "web_api/conversations/conversation_repair.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "runtime/agent/team_config.h"
#include "storage/file_store/conversation_source.h"
#include "support/log_capture.h"
#include "web_api/conversation_routes_fixture.h"

namespace tarvo::web_api::test {
namespace {

using net::HttpMethod;
namespace fs_store = storage::file_store;

class ExpertTeamSourceRepair : public ConversationServerTest {
 protected:
  // A team folder whose members are the lead and the given teammates.
  void add_team(const std::string& conversation, const std::string& team,
                const std::vector<std::string>& mates) {
    runtime::agent::TeamSnapshot snapshot;
    snapshot.team_name = team;
    snapshot.session_id = conversation;
    snapshot.lead.agent_id = "lead";
    snapshot.lead.name = "lead";
    for (const auto& id : mates) {
      runtime::agent::MemberSnapshot mate;
      mate.agent_id = id;
      mate.name = id;
      snapshot.teammates.push_back(mate);
    }
    auto text = runtime::agent::serialize_team_config(snapshot);
    ASSERT_TRUE(text);
    write_file(conv_dir(conversation) / "teams" / team / "config.json", *text);
  }
  std::string titled(const std::string& title) {
    const std::string id = create();
    EXPECT_EQ(call(HttpMethod::patch, "/conversations/" + id, json{{"title", title}}.dump()).status(), 200);
    return id;
  }
};

TEST_F(ExpertTeamSourceRepair, ATitledConversationWithOneExpertTeamMemberIsRestored) {
  struct Case {
    std::string title;
    std::vector<std::string> members;
    std::optional<std::string> restored_as;
    std::string label;
  };
  const std::vector<Case> cases = {
      {"专家团：市场分析", {"expert-team-42", "analyst"}, "42", "市场分析"},
      {"专家团:增长", {"expert-team-7", "expert-team-7"}, "7", "增长"},
      {"Expert team:  ", {"expert-team-43"}, std::nullopt, ""},
      {"专家团:周会", {"expert-team-1", "expert-team-2"}, std::nullopt, ""},
      {"expert team:lower", {"expert-team-44"}, std::nullopt, ""},
      {"专家团：空号", {"expert-team-  "}, std::nullopt, ""},
      {"专家团：无成员", {}, std::nullopt, ""},
  };
  std::vector<std::string> ids;
  for (const auto& c : cases) {
    ids.push_back(titled(c.title));
    add_team(ids.back(), "research", c.members);
  }
  // Already an employee's conversation: never touched, whatever its title says.
  const std::string employee = titled("Expert Team:Ops");
  add_team(employee, "research", {"expert-team-45"});
  ASSERT_TRUE(fs_store::set_conversation_source_locked(
      *store(), employee, fs_store::ConversationSource::employee("e1"), std::string("员工")));

  tarvo::testing::ProcessLog log("app_lib::web_api");
  std::map<std::string, json> by_id;
  for (const auto& e : get_json("/conversations")) by_id[e.at("id")] = e;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].title);
    const json& entry = by_id.at(ids[i]);
    if (cases[i].restored_as) {
      EXPECT_EQ(entry.at("kind"), "expertTeam");
      EXPECT_EQ(entry.at("sourceLabel"), cases[i].label);
      EXPECT_EQ(get_json("/conversations/" + ids[i] + "/source"),
                (json{{"kind", "expertTeam"}, {"expertTeamId", *cases[i].restored_as}}));
      EXPECT_EQ(log.messages_with("[expert_team_source_repair] restored conversation " + ids[i] +
                                  " as expert team " + *cases[i].restored_as)
                    .size(),
                1u);
    } else {
      EXPECT_EQ(entry.at("kind"), "user");
      EXPECT_TRUE(log.messages_with(ids[i]).empty()) << "no line for a conversation left alone";
    }
  }
  EXPECT_EQ(by_id.at(employee).at("kind"), "employee");
  EXPECT_EQ(log.messages_with("[expert_team_source_repair] restored 2 conversation(s)").size(), 1u);
}

TEST_F(ExpertTeamSourceRepair, AnUnreadableTeamViewIsSkippedWithAWarning) {
  const std::string broken = titled("专家团：坏的");
  add_team(broken, "research", {"expert-team-9"});
  // A folder where the messages file belongs: the view cannot be built.
  fs::remove(conv_dir(broken) / "messages.jsonl");
  fs::create_directories(conv_dir(broken) / "messages.jsonl");
  const std::string fine = titled("专家团：好的");
  add_team(fine, "research", {"expert-team-10"});

  tarvo::testing::ProcessLog log("app_lib::web_api");
  std::map<std::string, json> by_id;
  for (const auto& e : get_json("/conversations")) by_id[e.at("id")] = e;
  EXPECT_EQ(log.messages_with("[expert_team_source_repair] skip conversation " + broken + ": ").size(), 1u);
  EXPECT_EQ(by_id.at(broken).at("kind"), "user");
  EXPECT_EQ(by_id.at(fine).at("kind"), "expertTeam");
}

}  // namespace
}  // namespace tarvo::web_api::test
