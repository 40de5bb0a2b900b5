#pragma once
// A server with the real start-up on the loopback cloud fixture (account API and the scripted gateway
// stream) and a ready managed-runtime tree: the real agent runtime and turn, for the run suites.
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "../web_server_fixture.h"
#include "storage/file_store/conversation_meta.h"
#include "storage/file_store/file_store.h"
#include "support/cloud_fixture.h"
#include "tarvo_build_paths.h"
#include "web_api/api_core.h"
#include "web_api/web_api_bootstrap.h"

namespace tarvo::web_api::runs_test {

namespace fs = std::filesystem;
using test::TestServerOptions;
using test::TestWebServer;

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

  // Signs alice in on the loopback cloud: the signed-in store, none when the sign-in failed.
  std::shared_ptr<storage::file_store::FileStore> sign_in() {
    auto signed_in = post("/api/v1/account/session", R"({"username":"alice","password":"pw"})");
    EXPECT_EQ(signed_in.head.status, 200) << signed_in.body;
    if (signed_in.head.status != 200 || !api_ || !core(*api_).store_resolver) return nullptr;
    return core(*api_).store_resolver->file_store();
  }

  // conv.json of a conversation in the signed-in store, so that its workspace resolves to the default folder.
  static bool write_conversation(const storage::file_store::FileStore& store, const std::string& id) {
    storage::file_store::ConversationMeta meta;
    meta.id = id;
    meta.title = "t";
    meta.created_at = "2026-12-19T08:00:00+00:00";
    meta.updated_at = meta.created_at;
    return static_cast<bool>(
        storage::file_store::write_conversation_meta(store.root() / "conversations" / id / "conv.json", meta));
  }

  fs::path root() const { return root_; }
  fs::path root_;
  std::unique_ptr<tarvo::test::CloudFixture> cloud_;
  std::unique_ptr<tarvo::test::ScopedCloudEnv> cloud_env_;
  std::shared_ptr<WebApiState> api_;
  std::unique_ptr<TestWebServer> server_;
};

}  // namespace tarvo::web_api::runs_test
