/*
 * Pins down how a team's state gets to disk and back: the folder layout, the time text, the exact
 * JSON and the two operations that write it. persist_team_config looks a team up in the registry
 * and writes its config.json below the conversation folder, while mark_team_config_deleted works
 * from that file alone and adds a deletion time. Paths and text forms are checked first, without
 * touching the disk, and the writing tests follow. A team missing from the registry or the disk
 * counts as success with nothing written; a refused name or a file that does not decode is an
 * error.
 */
#include "runtime/agent/team_config.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/async/block_on.h"
#include "common/async/runtime.h"
#include "common/time_text.h"
#include "runtime/agent/team_paths.h"
#include "runtime/agent/team_registries.h"
#include "support/checked_runtime.h"
#include "support/test_home.h"

namespace tarvo::team_config_test {
namespace {

using namespace runtime;

namespace fs = std::filesystem;
using std::chrono::nanoseconds;
using std::chrono::system_clock;

// The clock's tick is up to the standard library, so the nanoseconds need an explicit cast. The
// cases with a single nanosecond count on a clock that fine; a coarser one would drop it in the
// cast.
system_clock::time_point at(std::int64_t ns_after_base) {
  // 2026-01-02T03:04:05Z
  return system_clock::time_point(std::chrono::seconds(1767323045)) +
         std::chrono::duration_cast<system_clock::duration>(nanoseconds(ns_after_base));
}

class TeamConfigFile : public testing::FreshHomeTest {
 protected:
  void SetUp() override { rt_.start(); }
  template <class T>
  T run(async::Task<T> task) {
    return async::block_on(rt_.executor(), std::move(task));
  }
  // Just a path: no folder is made here, so a test can show that nothing was written by checking
  // that conv_ does not exist.
  fs::path conv_ = root() / "conversations" / "c1";
  async::Runtime rt_{test::checked_runtime_options()};
};

TEST(TeamFolders, PathsOfABoundAndAnUnboundTeam) {
  const fs::path c1 = "c1";
  agent::TeamPaths bound{c1, std::string("alpha")};
  EXPECT_EQ(bound.team_dir(), c1 / "teams" / "alpha");
  EXPECT_EQ(bound.team_config_path(), c1 / "teams" / "alpha" / "config.json");
  EXPECT_EQ(bound.team_tasks_dir(), c1 / "teams" / "alpha" / "tasks");
  EXPECT_EQ(bound.teammates_dir(), c1 / "teams" / "alpha" / "teammates");
  EXPECT_EQ(bound.teammate_transcript_path("a1"), c1 / "teams" / "alpha" / "teammates" / "a1.jsonl");
  EXPECT_EQ(bound.team_chat_jsonl(), c1 / "teams" / "alpha" / "team-chat.jsonl");

  // Without a team name the task folder falls back to the conversation's own and team_dir is
  // nullopt. The calls in the table have no such fallback and throw. The transcript path reports
  // the teammates_dir message because it depends on that folder.
  agent::TeamPaths unbound{c1, std::nullopt};
  EXPECT_EQ(unbound.team_dir(), std::nullopt);
  EXPECT_EQ(unbound.team_tasks_dir(), c1 / "tasks");
  struct Case {
    std::function<void()> call;
    const char* message;
  };
  const std::vector<Case> cases = {
      {[&] { (void)unbound.team_config_path(); }, "config_json requires team-bound TeamPaths"},
      {[&] { (void)unbound.teammates_dir(); }, "teammates_dir requires team-bound TeamPaths"},
      {[&] { (void)unbound.teammate_transcript_path("a1"); }, "teammates_dir requires team-bound TeamPaths"},
      {[&] { (void)unbound.team_chat_jsonl(); }, "team_chat_jsonl requires team-bound TeamPaths"},
  };
  for (const auto& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << "no stop for " << c.message;
    } catch (const std::logic_error& e) {
      // Another exception type would not be caught here; it would leave the loop and fail the
      // test.
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST_F(TeamConfigFile, TimeForms) {
  struct Case {
    std::int64_t ns;
    const char* z;
    const char* offset;
  };
  // The fraction is printed in groups of three digits, as few as hold the value exactly:
  // 500'000'000 ns gives .500, 120'000 ns gives .000120 with its last zero kept, and 1 ns needs
  // nine digits. A whole second has no fraction.
  const std::vector<Case> cases = {
      {0, "2026-01-02T03:04:05Z", "2026-01-02T03:04:05+00:00"},
      {500'000'000, "2026-01-02T03:04:05.500Z", "2026-01-02T03:04:05.500+00:00"},
      {1'000, "2026-01-02T03:04:05.000001Z", "2026-01-02T03:04:05.000001+00:00"},
      {120'000, "2026-01-02T03:04:05.000120Z", "2026-01-02T03:04:05.000120+00:00"},
      {1, "2026-01-02T03:04:05.000000001Z", "2026-01-02T03:04:05.000000001+00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_rfc3339_z(at(c.ns)), c.z);
    EXPECT_EQ(format_rfc3339(at(c.ns)), c.offset);
  }
  // Any offset reads, converted to UTC.
  for (const char* text :
       {"2026-01-02T03:04:05.5Z", "2026-01-02T05:04:05.5+02:00", "2026-01-01T22:04:05.500-05:00"}) {
    // All three texts are one instant: 05:04:05.5 less two hours, and 22:04:05.5 on the 1st plus
    // five hours, which crosses midnight into the 2nd. The single digit .5 comes back as .500.
    auto parsed = parse_rfc3339(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(format_rfc3339_z(*parsed), "2026-01-02T03:04:05.500Z") << text;
  }
}

agent::TeamSnapshot sample() {
  agent::TeamSnapshot s;
  s.team_name = "alpha";
  s.session_id = "c1";
  s.created_at = agent::ZuluTime{at(500'000'000)};
  // A member without TeammateData is written with the role lead and null for employee_id and
  // spawned_by; one that has it becomes a teammate.
  agent::TeamMember lead{"lead-1", "team-lead", std::nullopt, at(0), at(0)};
  s.lead = agent::member_snapshot_from_team_member(lead);
  // 1'000 ns and 1 ns print with six and nine digits, so swapping the two times would show in the
  // text.
  agent::TeamMember mate{"a1", "dev", agent::TeammateData{"", ""}, at(1'000), at(1)};
  s.teammates.push_back(agent::member_snapshot_from_team_member(mate));
  return s;
}

TEST_F(TeamConfigFile, WrittenFormIsExact) {
  auto text = agent::serialize_team_config(sample());
  ASSERT_TRUE(text);
  // Compared byte for byte: two-space indent, a fixed field order, times in the Z form, and no
  // deleted_at key while none is set.
  EXPECT_EQ(*text, R"({
  "team_name": "alpha",
  "session_id": "c1",
  "created_at": "2026-01-02T03:04:05.500Z",
  "lead": {
    "agent_id": "lead-1",
    "name": "team-lead",
    "role": "lead",
    "employee_id": null,
    "spawned_by": null,
    "created_at": "2026-01-02T03:04:05Z",
    "last_active_at": "2026-01-02T03:04:05Z"
  },
  "teammates": [
    {
      "agent_id": "a1",
      "name": "dev",
      "role": "teammate",
      "employee_id": "",
      "spawned_by": "",
      "created_at": "2026-01-02T03:04:05.000001Z",
      "last_active_at": "2026-01-02T03:04:05.000000001Z"
    }
  ]
})");
  auto back = agent::deserialize_TeamSnapshot(*text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, sample());

  agent::TeamSnapshot empty = sample();
  empty.teammates.clear();
  empty.deleted_at = agent::ZuluTime{at(0)};
  auto empty_text = agent::serialize_team_config(empty);
  ASSERT_TRUE(empty_text);
  // When set, deleted_at stands between created_at and lead. An empty list is written as [] on one
  // line.
  EXPECT_NE(empty_text->find("\"deleted_at\": \"2026-01-02T03:04:05Z\",\n  \"lead\""), std::string::npos);
  EXPECT_NE(empty_text->find("\"teammates\": []\n}"), std::string::npos);
  auto empty_back = agent::deserialize_TeamSnapshot(*empty_text);
  ASSERT_TRUE(empty_back);
  EXPECT_TRUE(empty_back->teammates.empty());
}

TEST_F(TeamConfigFile, Reading) {
  const std::string member =
      R"({"agent_id":"x","name":"n","role":"lead","created_at":"2026-01-02T03:04:05Z","last_active_at":"2026-01-02T03:04:05Z"})";
  // extra goes in before lead and has to bring its own trailing comma. The member text has no
  // employee_id or spawned_by, so the good reads also show that both may be absent.
  auto doc = [&](std::string extra) {
    return R"({"team_name":"t","session_id":"c","created_at":"2026-01-02T03:04:05Z",)" + extra +
           R"("lead":)" + member + R"(,"teammates":[]})";
  };
  // Absent and null deletion times read alike; neither is written back.
  for (std::string variant : {doc(""), doc(R"("deleted_at":null,)"), doc(R"("unknown":[1,2],)")}) {
    auto read = agent::deserialize_TeamSnapshot(variant);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_FALSE(read->deleted_at);
    EXPECT_EQ(agent::serialize_team_config(*read)->find("deleted_at"), std::string::npos);
    EXPECT_FALSE(read->lead.employee_id);
  }
  struct Bad {
    std::string text;
    const char* says;
  };
  // An unknown key is passed over above, but a known key given twice is refused instead of the
  // later value winning. A missing lead, text after the closing brace, a cut-off document and a
  // time that does not parse fail as well.
  const std::vector<Bad> bad = {
      {R"({"team_name":"t","session_id":"c","created_at":"2026-01-02T03:04:05Z","teammates":[]})",
       "missing field `lead`"},
      {doc(R"("team_name":"again",)"), "duplicate field `team_name`"},
      {doc("") + " x", ""},
      {"{", ""},
      {doc(R"("deleted_at":"yesterday",)"), ""},
  };
  for (const auto& b : bad) {
    auto read = agent::deserialize_TeamSnapshot(b.text);
    ASSERT_FALSE(read) << b.text;
    EXPECT_NE(read.error().message().find(b.says), std::string::npos) << read.error().message();
  }
}

TEST_F(TeamConfigFile, PersistWritesTheRegistryStateAtomically) {
  auto registry = std::make_shared<runtime::agent::TeamRegistry>();
  // A team the registry lacks: success, nothing on disk.
  ASSERT_TRUE(run(agent::persist_team_config(registry, "c1", "ghost", conv_)));
  EXPECT_FALSE(fs::exists(conv_ / "teams"));

  agent::TeamRecord record;
  record.session_id = "c1";
  record.team_name = "alpha";
  record.created_at = std::chrono::system_clock::time_point(std::chrono::seconds(1767323045));
  record.lead = agent::TeamMember{"lead-1", "team-lead", std::nullopt, record.created_at, record.created_at};
  ASSERT_TRUE(run(registry->insert_team("c1", "alpha", agent::new_team_handle(record))));
  ASSERT_TRUE(run(agent::persist_team_config(registry, "c1", "alpha", conv_)));
  const fs::path file = conv_ / "teams" / "alpha" / "config.json";
  const std::string text = testing::read_text_file(file);
  EXPECT_EQ(text.back(), '}') << "no final newline";
  EXPECT_NE(text.find("\"teammates\": []"), std::string::npos);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(file.parent_path()))
    names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"config.json"}) << "no temporary left";

  // Deletion marking keeps everything and adds the time; later persists cannot find the removed team.
  auto marked = agent::mark_team_config_deleted(conv_, "alpha", record.created_at + std::chrono::milliseconds(250));
  ASSERT_TRUE(marked) << marked.error().display();
  // The deletion time is created_at plus 250 ms, hence .250. No registry was passed, yet the lead
  // is still there: marking takes the rest of the content from the file.
  auto read = agent::deserialize_TeamSnapshot(testing::read_text_file(file));
  ASSERT_TRUE(read);
  ASSERT_TRUE(read->deleted_at);
  EXPECT_EQ(format_rfc3339_z(read->deleted_at->value), "2026-01-02T03:04:05.250Z");
  EXPECT_EQ(read->lead.agent_id, "lead-1");
}

TEST_F(TeamConfigFile, RefusalsAndSilentCases) {
  auto registry = std::make_shared<runtime::agent::TeamRegistry>();
  // Names such as these could leave the teams folder or split into several path parts. Each is
  // registered before the persist, because an unknown team counts as success and the name check
  // would otherwise not show.
  for (std::string bad : {"..", ".", "", "a/b", "a\\b", "C:x"}) {
    agent::TeamRecord record;
    record.team_name = bad;
    ASSERT_TRUE(run(registry->insert_team("c1", bad, agent::new_team_handle(record))));
    auto persisted = run(agent::persist_team_config(registry, "c1", bad, conv_));
    ASSERT_FALSE(persisted) << bad;
    EXPECT_EQ(persisted.error().kind, agent::TeamConfigPersistError::Kind::Io);
    EXPECT_TRUE(persisted.error().display().starts_with("io: invalid input")) << persisted.error().display();
    // Marking builds its path from the name without the registry, so it has to refuse the same
    // names itself.
    EXPECT_FALSE(agent::mark_team_config_deleted(conv_, bad, {})) << bad;
  }
  EXPECT_FALSE(fs::exists(conv_)) << "nothing was written for a refused name";

  // Marking a team whose file does not exist reports nothing and creates nothing.
  EXPECT_TRUE(agent::mark_team_config_deleted(conv_, "absent", {}));
  EXPECT_FALSE(fs::exists(conv_ / "teams" / "absent"));

  // A file that does not decode is a JSON failure and stays as it was.
  fs::create_directories(conv_ / "teams" / "broken");
  { std::ofstream(conv_ / "teams" / "broken" / "config.json") << "{"; }
  // The stream above is a temporary, closed at the end of its statement, so the lone brace is on
  // disk before this reads it. Decoding fails before anything is written, which leaves the brace
  // in place for the last check.
  auto marked = agent::mark_team_config_deleted(conv_, "broken", {});
  ASSERT_FALSE(marked);
  EXPECT_EQ(marked.error().kind, agent::TeamConfigPersistError::Kind::Json);
  EXPECT_TRUE(marked.error().display().starts_with("json: ")) << marked.error().display();
  EXPECT_EQ(testing::read_text_file(conv_ / "teams" / "broken" / "config.json"), "{");
}

}  // namespace
}  // namespace tarvo::team_config_test
