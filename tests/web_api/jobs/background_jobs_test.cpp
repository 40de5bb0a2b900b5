/*
 * Drives the background-job routes through the ops test server and checks the record a job leaves
 * behind. A POST to a sync route answers a job record, GET /jobs/<id> reads it back, and the host
 * event stream carries a copy at each change of status. The tests hold one job in its work to
 * compare these three views, then look at unknown ids and at a job that fails.
 */
#include "web_api/jobs/job_routes.h"

#include <string>
#include <vector>

#include "web_api/employees/employee_template_test_support.h"
#include "web_api/expert_teams/expert_team_routes.h"
#include "web_api/host_services.h"
#include "web_api/jobs/job_table.h"

namespace tarvo::web_api::test {
namespace {

using net::HttpMethod;

class BackgroundJobs : public OpsServerTest {};

TEST_F(BackgroundJobs, UnknownJobIdsAnswerTheirText) {
  // Three shapes of id, a short one, a well-formed one and a bare letter, get the same 422, so the
  // form of the id makes no difference to the answer.
  for (const std::string id : {"job-0", "job-00000000-0000-4000-8000-000000000000", "x"}) {
    auto r = call(HttpMethod::get, "/jobs/" + id);
    EXPECT_EQ(r.status(), 422) << id;
    EXPECT_EQ(json::parse(r.text()), (json{{"error", "后台任务不存在或已过期"}})) << id;
  }
  sign_in();
  EXPECT_EQ(call(HttpMethod::get, "/jobs/job-0").status(), 422);
  // The foreign Origin is turned away with 403, although the same id from the signed-in caller
  // just answered 422.
  auto refused = call(HttpMethod::get, "/jobs/job-0", std::nullopt, {{"Origin", "http://evil.example"}});
  EXPECT_EQ(refused.status(), 403);
}

// A job held in its work: every POST answers the same job, one "queued" event; its end frees the kind and
// the old record stays readable; every event equals the record the route answered at that moment.
TEST_F(BackgroundJobs, OneActiveJobPerKindWithAnEventAtEveryChange) {
  ops_.set_catalog(tarvo::test::OpsFixture::envelope(catalog_of({})));
  // Subscribed before the first POST, or the "queued" event could pass unseen and the count of
  // three below would fail.
  auto receiver = core(api()).host_events.subscribe();
  // The catalog answer waits until the test lets it go, keeping the job running meanwhile.
  std::mutex gate_mutex;
  std::condition_variable gate_cv;
  bool open = false;
  ops_.server().route("GET", "/api/public/employee-templates",
                      [&](const tarvo::test::TestRequest&, tarvo::test::TestExchange& ex) {
                        std::unique_lock lock(gate_mutex);
                        // The predicate covers a gate opened before the wait begins, and the time
                        // limit lets the handler finish if the gate stays shut.
                        gate_cv.wait_for(lock, std::chrono::seconds(30), [&] { return open; });
                        ex.respond(200, tarvo::test::OpsFixture::envelope(json::array()));
                      });

  auto first = json::parse(call(HttpMethod::post, "/employee-templates/sync").text());
  EXPECT_EQ(first.at("status"), "queued");
  const std::string id = first.at("jobId");
  // 4 characters of "job-" and 36 of a UUID (8-4-4-4-12 with four dashes) make 40.
  EXPECT_EQ(id.size(), 40u);
  EXPECT_TRUE(id.starts_with("job-"));
  EXPECT_EQ(first.size(), 8u);
  ASSERT_TRUE(tarvo::test::wait_until([&] { return get_json("/jobs/" + id).at("status") == "running"; }))
      << "the job never ran";
  const json running = get_json("/jobs/" + id);
  auto again = json::parse(call(HttpMethod::post, "/employee-templates/sync").text());
  EXPECT_EQ(again, running) << "the running job is answered, none started";
  // Another kind is free meanwhile.
  auto expert = json::parse(call(HttpMethod::post, "/expert-team-templates/sync").text());
  EXPECT_NE(expert.at("jobId"), id);
  {
    // The flag changes under the mutex so the handler cannot miss the notify between testing the
    // predicate and going to sleep.
    std::lock_guard lock(gate_mutex);
    open = true;
  }
  gate_cv.notify_all();
  const json done = wait_for_end(id);
  EXPECT_EQ(done.at("status"), "succeeded");
  EXPECT_EQ(done.at("result"), 0);

  std::vector<json> seen;
  // Waiting for at least three lets a surplus event end the wait too, and the exact check after it
  // then reports it.
  ASSERT_TRUE(tarvo::test::wait_until([&] { return job_events(receiver, id, seen).size() >= 3; }))
      << "three events expected, got " << seen.size();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], first);
  EXPECT_EQ(seen[1], running);
  EXPECT_EQ(seen[2], done);

  // The gate is still open, so this job's catalog answer comes without waiting.
  const json next = json::parse(call(HttpMethod::post, "/employee-templates/sync").text());
  EXPECT_NE(next.at("jobId"), id);
  EXPECT_EQ(get_json("/jobs/" + id), done);
  (void)wait_for_end(next.at("jobId"));
}

TEST_F(BackgroundJobs, TheExpertTeamSyncFailsSignedOut) {
  // No sign_in() here: the POST still yields a job, and the refusal shows up in its record.
  const json job = run_job("/expert-team-templates/sync");
  EXPECT_EQ(job.at("kind"), kExpertTeamTemplateSyncJobKind);
  EXPECT_EQ(job.at("status"), "failed");
  EXPECT_EQ(job.at("error"), "未登录");
  EXPECT_EQ(job.at("result"), nullptr);
  EXPECT_TRUE(job.at("startedAt").is_string());
  EXPECT_TRUE(job.at("completedAt").is_string());
}

}  // namespace
}  // namespace tarvo::web_api::test
