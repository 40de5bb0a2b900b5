/*
 * Runs the expert team template routes against files in a cache folder under the test's home. One
 * test writes cache files by hand and checks what the listing keeps, fills in and orders. The
 * other posts a sync while signed out and follows the job through the answers to repeated posts.
 */
#include "web_api/expert_teams/expert_team_routes.h"

#include "support/log_capture.h"
#include "support/wait.h"
#include "web_api/conversation_routes_fixture.h"

namespace tarvo::web_api::test {
namespace {

using net::HttpMethod;

class ExpertTeamCatalog : public ConversationServerTest {
 protected:
  fs::path cache() { return tarvo_home() / "expert-team-templates-cache"; }
};

TEST_F(ExpertTeamCatalog, TheRouteAnswersTheCachedSnapshotsNewestVersionTextFirst) {
  auto empty = call(HttpMethod::get, "/expert-team-templates");
  EXPECT_EQ(empty.status(), 200);
  EXPECT_EQ(empty.text(), "[]") << "before any sync";

  tarvo::testing::ProcessLog log("app_lib::server::expert_team_templates");
  // Only two of these four files may reach the answer: the .tmp file and the one without a teamId
  // must be left out.
  write_file(cache() / "team" / "9.json", R"({"teamId":"team","version":"9","facilitationStyle":"round"})");
  write_file(cache() / "team" / "10.json", R"({"teamId":"team","version":"10","experts":[{"b":1,"a":2}]})");
  write_file(cache() / "team" / "11.json.tmp", R"({"teamId":"team","version":"11"})");
  write_file(cache() / "other" / "1.json", R"({"version":"1"})");
  auto r = call(HttpMethod::get, "/expert-team-templates");
  ASSERT_EQ(r.status(), 200) << r.text();
  // Version 10 comes ahead of 9, so a descending text sort, which puts "9" first, would fail here.
  // Absent fields are filled in: an empty style, an empty experts list and null for both I18n
  // fields.
  EXPECT_EQ(
      r.text(),
      R"([{"teamId":"team","version":"10","facilitationStyle":"","displayI18n":null,"experts":[{"a":2,"b":1}],)"
      R"("directorPromptI18n":null},{"teamId":"team","version":"9","facilitationStyle":"round",)"
      R"("displayI18n":null,"experts":[],"directorPromptI18n":null}])");
  EXPECT_EQ(log.messages_with("[expert_team_template_catalog] parsing ").size(), 1u);

  auto refused =
      call(HttpMethod::get, "/expert-team-templates", std::nullopt, {{"Origin", "http://evil.example"}});
  EXPECT_EQ(refused.status(), 403);
  EXPECT_EQ(json::parse(refused.text()).at("error"), "origin forbidden");
}

TEST_F(ExpertTeamCatalog, TheSyncRouteStartsOneJobThatFailsSignedOut) {
  auto r = call(HttpMethod::post, "/expert-team-templates/sync");
  ASSERT_EQ(r.status(), 200) << r.text();
  const json job = json::parse(r.text());
  EXPECT_TRUE(job.at("jobId").get<std::string>().starts_with("job-"));
  EXPECT_EQ(job.at("kind"), kExpertTeamTemplateSyncJobKind);
  EXPECT_EQ(job.at("status"), "queued");
  // Without a session the job ends at once; then the next call starts a new job.
  ASSERT_TRUE(tarvo::test::wait_until([&] {
    // Each poll is itself a sync request: it answers the same jobId while the first job lives, and
    // a different one once that job has ended.
    auto again = call(HttpMethod::post, "/expert-team-templates/sync");
    return json::parse(again.text()).at("jobId") != job.at("jobId");
  })) << "the first job never ended";
  // Holds only while this test writes no cache files itself: a failed sync must not leave even an
  // empty folder.
  EXPECT_FALSE(fs::exists(cache()));
}

}  // namespace
}  // namespace tarvo::web_api::test
