// The whole road of a posted message with the real start-up: a signed-in account on the loopback cloud
// fixture (account API and the scripted gateway stream), a ready managed-runtime tree, the real agent
// runtime and turn. The message runs and its run later succeeds; the browser sees the streamed text.
#include <memory>

#include <gtest/gtest.h>

#include "runs_fixture.h"
#include "common/async/timeout.h"
#include "log_level.h"
#include "support/log_capture.h"
#include "support/cloud_fixture.h"
#include "storage/file_store/file_store.h"
#include "web_api/web_api_bootstrap.h"

namespace tarvo::web_api::runs_test {
namespace {

// The cloud fixture and its environment come first, before the server starts any thread.
class EndToEnd {
 public:
  explicit EndToEnd(const fs::path& home_root) : root_(home_root) {
    cloud_ = std::make_unique<tarvo::test::CloudFixture>();
    cloud_->account().accept_login("alice", "pw");
    cloud_env_ = std::make_unique<tarvo::test::ScopedCloudEnv>(cloud_->base_url());  // before any thread
    const std::string command = std::string(TARVO_SOURCE_DIR) + "/tests/support/make_runtime_tree.sh '" +
                                (root() / "runtimes").string() + "' t1 >/dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0);
    TestServerOptions options;
    options.hooks.bootstrap = [this](std::shared_ptr<SavePathGrants> grants,
                                     HostEventSender events) -> async::Task<Result<std::shared_ptr<WebApiState>>> {
      WebApiBootstrapOptions o;
      o.runtime_cache_root = root() / "runtimes";
      auto built = co_await web_api_bootstrap(std::move(grants), std::move(events), std::move(o));
      if (built) api_ = *built;
      co_return built;
    };
    server_ = std::make_unique<TestWebServer>(std::move(options));
  }
  ~EndToEnd() {
    if (server_) (void)server_->stop();
    // The state holds strands of the server's runtime: it goes before the server.
    api_.reset();
    server_.reset();
    cloud_env_.reset();
    cloud_.reset();
  }
  net::HttpResponse post(const std::string& path, const std::string& body) {
    auto r = net::HttpRequest::post(server_->url(path));
    r.json(body);
    return server_->send(std::move(r));
  }

  fs::path root() const { return root_; }
  fs::path root_;
  std::unique_ptr<tarvo::test::CloudFixture> cloud_;
  std::unique_ptr<tarvo::test::ScopedCloudEnv> cloud_env_;
  std::shared_ptr<WebApiState> api_;
  std::unique_ptr<TestWebServer> server_;
};

TEST_F(RunTask, EndToEndAPostedMessageRunsAndSucceeds) {
  EndToEnd e(root());
  auto post = [&](const std::string& path, const std::string& body) { return e.post(path, body); };
  auto& api_ = e.api_;
  auto& server_ = e.server_;
  auto signed_in = post("/api/v1/account/session", R"({"username":"alice","password":"pw"})");
  ASSERT_EQ(signed_in.head.status, 200) << signed_in.body;
  ASSERT_TRUE(api_);
  auto store = api_->store_resolver->file_store();
  ASSERT_TRUE(store);
  storage::file_store::ConversationMeta meta;
  meta.id = "e2e-1";
  meta.title = "t";
  meta.created_at = "2026-12-19T08:00:00+00:00";
  meta.updated_at = meta.created_at;
  ASSERT_TRUE(storage::file_store::write_conversation_meta(store->root() / "conversations" / "e2e-1" / "conv.json", meta));

  net::WsConnectOptions o;
  o.subprotocols = {"tarvo-web-v1"};
  auto ws = server_->ws_connect(o);
  ASSERT_TRUE(ws) << ws.error().full_text();

  tarvo::testing::ProcessLog log;
  auto posted = post("/api/v1/conversations/e2e-1/runs", R"({"content":"hello"})");
  ASSERT_EQ(posted.head.status, 200) << posted.body;
  auto answer = nlohmann::json::parse(posted.body);
  EXPECT_EQ(answer.at("status"), "running");
  const std::string run_id = answer.at("runId");
  bool delta = false;
  std::vector<std::string> seen;
  for (int i = 0; i < 200 && !delta; ++i) {
    auto m = server_->run(async::with_timeout(ws->read(), std::chrono::seconds(20)));
    if (!m || !*m) break;
    auto j = nlohmann::json::parse((*m)->data);
    seen.push_back(j.at("type").get<std::string>());
    delta = j.at("type") == "streaming:delta";
  }
  std::string names;
  for (const auto& n : seen) names += n + " ";
  EXPECT_TRUE(delta) << "no streamed text reached the browser; saw: " << names;
  ASSERT_TRUE(tarvo::test::wait_until([&] {
    auto r = server_->get("/api/v1/runs/" + run_id);
    auto j = nlohmann::json::parse(r.body);
    return j.at("status") != "running";
  }));
  auto record = nlohmann::json::parse(server_->get("/api/v1/runs/" + run_id).body);
  if (record.at("status") != "succeeded") {
    for (const auto& g : e.cloud_->gateway_requests())
      ADD_FAILURE() << "gateway auth: [" << g.header("Authorization") << "] " << g.path;
    for (const auto& r : log.records())
      if (r.level <= log::Level::warn) ADD_FAILURE() << r.target << " " << r.message;
  }
  EXPECT_EQ(record.at("status"), "succeeded") << record.dump();
}

}  // namespace
}  // namespace tarvo::web_api::runs_test
