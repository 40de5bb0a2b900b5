// Schedule firings through the real start-up and chat runtime: a signed-in account on the loopback cloud
// fixture (account API and the gateway's model stream), a ready managed-runtime tree, the real agent
// runtime and turn. Run now reaches the model and the firing's final line follows the turn.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "schedule_fixture.h"
#include "runtime/agenda/agenda_store.h"
#include "storage/current_user_storage.h"
#include "support/cloud_fixture.h"
#include "support/wait.h"
#include "tarvo_build_paths.h"
#include "web_api/api_core.h"
#include "web_api/web_api_bootstrap.h"

namespace tarvo::web_api::runs_test {
namespace {

namespace agenda = runtime::agenda;
using namespace std::chrono_literals;

// The cloud fixture and its environment come first, before the server starts any thread.
class LiveServer {
 public:
  explicit LiveServer(const fs::path& home_root) : root_(home_root) {
    cloud_ = std::make_unique<tarvo::test::CloudFixture>();
    cloud_->account().accept_login("alice", "pw");
    cloud_env_ = std::make_unique<tarvo::test::ScopedCloudEnv>(cloud_->base_url());  // before any thread
    const std::string command = std::string(TARVO_SOURCE_DIR) + "/tests/support/make_runtime_tree.sh '" +
                                (root_ / "runtimes").string() + "' t1 >/dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0);
    start();
  }
  ~LiveServer() {
    stop();
    cloud_env_.reset();
    cloud_.reset();
  }
  // A server on the same home, as a restarted program finds it.
  void start() {
    TestServerOptions options;
    options.hooks.bootstrap = [this](std::shared_ptr<SavePathGrants> grants,
                                     HostEventSender events) -> async::Task<Result<std::shared_ptr<WebApiState>>> {
      WebApiBootstrapOptions o;
      o.runtime_cache_root = root_ / "runtimes";
      auto built = co_await web_api_bootstrap(std::move(grants), std::move(events), std::move(o));
      if (built) api_ = *built;
      co_return built;
    };
    server_ = std::make_unique<TestWebServer>(std::move(options));
  }
  void stop() {
    if (server_) (void)server_->stop();
    // The state holds strands of the server's runtime: it goes before the server.
    api_.reset();
    server_.reset();
  }
  net::HttpResponse post(const std::string& path, const std::string& body) {
    auto r = net::HttpRequest::post(server_->url(path));
    r.json(body);
    return server_->send(std::move(r));
  }
  net::HttpResponse get(const std::string& path) { return server_->get(path); }
  void sign_in() {
    auto signed_in = post("/api/v1/account/session", R"({"username":"alice","password":"pw"})");
    ASSERT_EQ(signed_in.head.status, 200) << signed_in.body;
  }
  fs::path user_root() {
    auto paths = core(*api_).user_storage->require_paths();
    EXPECT_TRUE(paths) << "not signed in";
    return paths ? paths->user_root : fs::path();
  }
  agenda::AgendaStore store() { return agenda::agenda_store_at(user_root()); }
  // A one-shot item an hour ahead.
  agenda::AgendaItem seed(const std::string& id) {
    agenda::AgendaItem item;
    item.id = id;
    item.title = "日报";
    item.prompt = "写日报";
    item.organizer_employee_id = "emp-none";
    item.participants.push_back(agenda::Participant{"emp-none"});
    item.timezone = "UTC";
    const auto now = std::chrono::system_clock::now();
    item.start_at = now + 1h;
    item.next_fire_at = agenda::AgendaTime(now + 1h);
    item.created_at = now;
    item.updated_at = now;
    auto inserted = agenda::insert_agenda_item(store(), item);
    EXPECT_TRUE(inserted) << (inserted ? "" : inserted.error().full_text());
    return inserted ? *inserted : item;
  }
  std::vector<nlohmann::json> raw_lines(const std::string& id) {
    std::vector<nlohmann::json> out;
    std::error_code ec;
    for (auto it = fs::directory_iterator(store().root() / "occurrences" / id, ec); !ec && it != fs::directory_iterator();
         ++it) {
      std::ifstream in(it->path());
      for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    }
    return out;
  }

  fs::path root_;
  std::unique_ptr<tarvo::test::CloudFixture> cloud_;
  std::unique_ptr<tarvo::test::ScopedCloudEnv> cloud_env_;
  std::shared_ptr<WebApiState> api_;
  std::unique_ptr<TestWebServer> server_;
};

TEST_F(ScheduleExecution, RunNowReachesTheModelAndTheFiringSucceeds) {
  LiveServer s(root());
  s.sign_in();
  const auto seeded = s.seed("agenda-live");
  auto r = s.post("/api/v1/schedules/agenda-live/runs", "");
  ASSERT_EQ(r.head.status, 200) << r.body;
  const std::string occurrence_id = nlohmann::json::parse(r.body).at("occurrenceId");
  EXPECT_EQ(occurrence_id.rfind("occ-", 0), 0u);
  ASSERT_TRUE(s.cloud_->wait_for_gateway_requests(1, 30s)) << "the schedule's turn never reached the model";
  std::vector<nlohmann::json> lines;
  ASSERT_TRUE(tarvo::test::wait_until([&] {
    lines = s.raw_lines("agenda-live");
    return lines.size() >= 2;
  }, 30s)) << "no final line";
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].at("status"), "running");
  EXPECT_EQ(lines[1].at("status"), "succeeded") << lines[1].dump();
  for (const auto& line : lines) {
    EXPECT_EQ(line.at("id"), occurrence_id);
    EXPECT_EQ(line.at("triggerSource"), "manual_run_now");
  }
  // The model was asked with the schedule's prompt.
  const auto bodies = s.cloud_->gateway_bodies();
  ASSERT_FALSE(bodies.empty());
  EXPECT_NE(bodies.front().dump().find("定时任务「日报」手动触发"), std::string::npos);
  auto item = agenda::load_agenda_item(s.store(), "agenda-live");
  ASSERT_TRUE(item);
  EXPECT_EQ(item->occurrence_count, seeded.occurrence_count);
  EXPECT_EQ(item->status, agenda::AgendaStatus::Active);
}

}  // namespace
}  // namespace tarvo::web_api::runs_test
