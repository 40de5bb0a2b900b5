/*
 * Points the web API at a loopback operations service and carries a job from its POST to its final
 * record. A job may run on after the request has answered, so run_job takes the jobId from the
 * first record and polls the job's route until it says succeeded or failed; the events of a job
 * are drained apart from that. Tests fill the service fixture before they start a job.
 */
#pragma once
// The web API server with the operations service on loopback, for the template and job tests.
#include <string>
#include <vector>

#include "common/sha256.h"
#include "support/cloud_fixture.h"
#include "support/ops_fixture.h"
#include "support/wait.h"
#include "web_api/conversation_routes_fixture.h"
#include "web_api/http/host_event_broadcast.h"

namespace tarvo::web_api::test {

class OpsServerTest : public ConversationServerTest {
 protected:
  fs::path template_cache() { return tarvo_home() / "employee-templates-cache"; }

  // Starts a job through `path` and waits for its end; the final record.
  json run_job(const std::string& path) {
    auto started = call(net::HttpMethod::post, path);
    EXPECT_EQ(started.status(), 200) << started.text();
    const json record = json::parse(started.text());
    return wait_for_end(record.at("jobId"));
  }
  json wait_for_end(const std::string& job_id) {
    json last;
    const bool ended = tarvo::test::wait_until([&] {
      last = get_json("/jobs/" + job_id);
      return last.at("status") == "succeeded" || last.at("status") == "failed";
    });
    EXPECT_TRUE(ended) << "job " << job_id << " never ended: " << last.dump();
    return last;
  }
  // The "job:updated" payloads of one job received so far.
  static std::vector<json> job_events(HostEventReceiver& receiver, const std::string& job_id,
                                      std::vector<json>& seen) {
    // Takes whatever has arrived without waiting. Events of other jobs and kinds are read off and
    // lost, and `seen` grows over several calls, so pass the same one to keep the earlier
    // payloads.
    while (auto got = receiver.try_recv())
      if (got->kind == HostEventRecv::Kind::event && got->event->name == "job:updated" &&
          got->event->payload.value("jobId", "") == job_id)
        seen.push_back(got->event->payload);
    return seen;
  }

  static std::string package(const std::string& id, const std::string& version,
                             const std::string& name = "写手") {
    return json{{"templateId", id}, {"version", version}, {"name", name}, {"role", "撰稿"}}.dump();
  }
  static json catalog_of(const std::vector<std::pair<std::string, std::string>>& entries) {
    json data = json::array();
    for (const auto& [id, version] : entries) data.push_back({{"template_id", id}, {"version", version}});
    return data;
  }

  tarvo::test::OpsFixture ops_;
  // Built from the URL of the fixture above, so the two must stay in this order.
  tarvo::test::ScopedCloudEnv env_{ops_.base_url()};
};

}  // namespace tarvo::web_api::test
