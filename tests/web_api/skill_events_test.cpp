// The host events of the skill routes, seen by a receiver of the server's own broadcast.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/async/block_on.h"
#include "common/async/run_blocking.h"
#include "plugin/skill/identity.h"
#include "storage/current_user_storage.h"
#include "support/test_home.h"
#include "web_api/api_core.h"
#include "web_api/http/host_event_broadcast.h"
#include "web_api/skill_program.h"
#include "web_api/web_server_fixture.h"

namespace tarvo::web_api::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// The server in-process, over a state with an active account, so a test can read its host events.
class InProcessSkillServer {
 public:
  // The hook captures this, so the object has to stay where it is while the server can still run
  // it.
  InProcessSkillServer() {
    TestServerOptions options;
    options.hooks.bootstrap =
        [this](std::shared_ptr<SavePathGrants>,
               HostEventSender events) -> async::Task<Result<std::shared_ptr<WebApiState>>> {
      WebApiBootstrap boot;
      boot.data_home = data_.path();
      auto api = make_web_api_state(std::move(boot), std::move(events));
      core(*api).data_home = std::make_shared<const fs::path>(data_.path());
      core(*api).user_storage = std::make_shared<storage::CurrentUserStorage>(data_.path());
      // These ids lead to the directory users/t_42__u_7, where the test below places its skill.
      auto activate = [user_storage = core(*api).user_storage] { return user_storage->activate(42, 7); };
      if (auto activated = co_await async::run_blocking(std::move(activate)); !activated)
        co_return fail(activated.error());
      // Set only after activation succeeded, so a failed start leaves it null.
      api_ = api;
      co_return api;
    };
    server_.emplace(options);
  }
  // Takes what is already queued and never waits, so call it after the requests have been
  // answered. Receipts that are not events are skipped.
  std::vector<std::pair<std::string, std::string>> drain(HostEventReceiver& receiver) {
    std::vector<std::pair<std::string, std::string>> out;
    while (auto got = receiver.try_recv())
      if (got->kind == HostEventRecv::Kind::event)
        out.emplace_back(got->event->name, got->event->payload.dump());
    return out;
  }
  net::HttpResponse send(net::HttpMethod method, const std::string& path, std::optional<std::string> body) {
    auto r = net::HttpRequest::make(method, server_->url(path));
    if (body) r.json(*body);
    return server_->send(std::move(r));
  }

  // Declared first, so destroyed last: the server and the state are gone before their directory
  // is.
  tarvo::testing::TempDir data_;
  std::shared_ptr<WebApiState> api_;
  std::optional<TestWebServer> server_;
};

// The fixture's own program is never started here, since nothing calls program(); the requests go
// to the in-process server.
TEST_F(SkillRoutes, SwitchingAndRefreshingAreAnnouncedToTheBrowsers) {
  InProcessSkillServer in;
  const fs::path skill = in.data_.path() / "users" / "t_42__u_7" / "skills" / "demo";
  write_text_file(skill / "SKILL.md", "---\nname: demo\ndescription: d\n---\nb\n");
  const std::string id = *plugin::skill::canonicalize_skill_dir(skill);
  // Subscribed before the first request, so the event of the switch is not missed.
  auto receiver = core(*in.api_).host_events.subscribe();
  // The id is derived from the skill's directory, so it is percent-encoded to stay a single path
  // segment.
  auto off = in.send(net::HttpMethod::patch, "/api/v1/skills/" + net::url_encode_component(id),
                     R"({"enabled":false})");
  ASSERT_EQ(off.status(), 200) << off.text();
  auto refreshed = in.send(net::HttpMethod::post, "/api/v1/skills/registry/refresh", std::nullopt);
  EXPECT_EQ(refreshed.text(), "null");
  auto unknown = in.send(net::HttpMethod::patch, "/api/v1/skills/nope", R"({"enabled":true})");
  EXPECT_EQ(unknown.status(), 422);
  const std::vector<std::pair<std::string, std::string>> expected{
      {"skill:enablement-changed", json{{"enabled", false}, {"skillId", id}}.dump()},
      {"skill:registry-refreshed", "null"}};
  EXPECT_EQ(in.drain(receiver), expected) << "a refused switch sends nothing";
}

}  // namespace
}  // namespace tarvo::web_api::test
