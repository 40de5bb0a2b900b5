// The cloud calls a turn's tools make (the web search, an image task, the skill marketplace's listing and
// download) and the turn's own system prompt request go out under the session key of the account the turn
// belongs to, or not at all once that account is no longer signed in: never under the next account's key,
// as the loopback cloud's record of the keys it was sent shows.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/auth_manager.h"
#include "auth/auth_test_support.h"
#include "common/async/block_on.h"
#include "llm/gateway.h"
#include "llm/gateway_auth.h"
#include "net/http_client.h"
#include "runtime/cancellation/cancellation.h"
#include "runtime/tools/builtin/image/image_task_request.h"
#include "runtime/tools/builtin/image/image_task_state.h"
#include "runtime/tools/builtin/network.h"
#include "runtime/tools/builtin/skill/marketplace_client.h"
#include "runtime/tools/tool_result.h"
#include "server/turn_host/emergency_prompt.h"
#include "storage/crypto.h"
#include "storage/global_config_store.h"
#include "support/checked_runtime.h"
#include "support/cloud_fixture.h"
#include "support/image_task_fixture.h"
#include "support/marketplace_fixture.h"
#include "support/search_fixture.h"
#include "support/test_home.h"

namespace tarvo::server::turn_host {
namespace {

using namespace std::chrono_literals;
namespace tools = runtime::tools;
using nlohmann::json;

constexpr std::int64_t kTenant = 42;
constexpr std::int64_t kAlice = 101;
constexpr std::int64_t kBob = 202;

class SideCallsOwnAccount : public tarvo::testing::FreshHomeTest {
 protected:
  void SetUp() override {
    FreshHomeTest::SetUp();
    runtime_.start();
    store_ = std::make_shared<storage::GlobalConfigStore>(storage::GlobalConfigStore::open(tarvo_home() / "global"));
    auto key = storage::load_master_key(tarvo_home() / "crypto");
    ASSERT_TRUE(key) << key.error().full_text();
    auth::AuthManagerOptions options;
    options.clock = clock_.fn();
    manager_ = auth::AuthManager::create(store_, *key, tarvo_home(), "web-api", options);
    search_.answer_json(200, {{"results", json::array({{{"title", "结果"}, {"url", "https://example.com/"}}})}});
    images_.answer_json(200, {{"task_id", "t1"}, {"outputs", json::array({{{"id", "o1"}, {"url", "https://example.com/o1.png"}}})}});
    market_.set_listing(json::array(), 0);
    market_.add_package(5, "archive");
  }
  void TearDown() override {
    manager_.reset();
    runtime_.stop();
    FreshHomeTest::TearDown();
  }

  template <class T>
  T run(async::Task<T> task) {
    return async::block_on(runtime_.executor(), std::move(task));
  }

  // `who` signs in on this machine with the session key "sk-<who>"; the login held from now on.
  void sign_in(const std::string& who, std::int64_t user) {
    auto login = auth::testing::make_login(clock_.now(), who, 2h, 2h, 48h);
    login.user = auth::UserInfo{user, who, who + "@acme", "member"};
    login.tenant.id = kTenant;
    ASSERT_TRUE(manager_->save_cloud_auth(login));
    run(manager_->restore_cloud_auth());
    cloud_.account().accept_access_token(login.access_token);
    cloud_.account().accept_refresh_token(login.refresh_token);
    const auto ids = run(manager_->current_account_ids());
    ASSERT_TRUE(ids);
    ASSERT_EQ(ids->second, user);
  }

  // One road to the cloud: the call under a turn's keys ("" when it went well, else what it says), and the
  // requests of it the cloud has seen.
  struct Road {
    const char* what;
    std::function<std::string(std::shared_ptr<llm::SessionKeySource>)> call;
    std::function<std::vector<test::TestRequest>()> seen;
    // Whether its failure reaches the turn as a text (the system prompt's request goes without a word).
    bool says = true;
  };
  std::vector<Road> roads() {
    return {
        {"the web search",
         [this](std::shared_ptr<llm::SessionKeySource> keys) -> std::string {
           llm::tool_executor::WebSearchOptions options;
           options.tenant_base_url = cloud_.base_url();
           options.bing_site.base_url = page_.base_url();
           tools::builtin::WebSearchTool tool(std::move(keys), std::move(options));
           tools::ToolExecutionContext context;
           context.cancellation = runtime::cancellation::new_cancellation_handle();
           auto result = run(tool.call({{"query", "天气 2026"}}, std::move(context)));
           return result ? std::string() : tools::tool_error_text(result.error());
         },
         [this] { return search_.requests(); }},
        {"an image task",
         [this](std::shared_ptr<llm::SessionKeySource> keys) -> std::string {
           auto state = std::make_shared<tools::builtin::image::ImageTaskState>();
           state->conversation_id = "conv-a";
           state->cloud_base_url = cloud_.base_url();
           state->session_keys = std::move(keys);
           tools::builtin::image::ImageTaskToolInput input;
           input.action = "image.create";
           input.instruction = "一只猫";
           auto body = tools::builtin::image::build_image_task_request(*state, input, {}, "run-a").dump();
           auto answer = run(tools::builtin::image::submit_image_task(state, net::HttpClient{}, std::move(body)));
           return answer ? std::string() : tools::tool_error_text(answer.error());
         },
         [this] { return images_.requests(); }},
        {"the skill marketplace's listing",
         [this](std::shared_ptr<llm::SessionKeySource> keys) -> std::string {
           tools::builtin::skill::CloudMarketplaceClient client(std::move(keys));
           auto page = run(client.fetch_skills(1, 20, std::nullopt, std::nullopt));
           return page ? std::string() : page.error().message();
         },
         [this] { return market_.listing_requests(); }},
        {"a skill package's download",
         [this](std::shared_ptr<llm::SessionKeySource> keys) -> std::string {
           auto package = run(tools::builtin::skill::download_marketplace_package(std::move(keys), 5));
           return package ? std::string() : package.error().message();
         },
         [this] {
           std::vector<test::TestRequest> out;
           for (auto& r : market_.download_requests())
             if (r.method == "POST") out.push_back(std::move(r));
           return out;
         }},
        {"the turn's system prompt request",
         [this](std::shared_ptr<llm::SessionKeySource> keys) -> std::string {
           (void)run(fetch_emergency_system_prompt(manager_, false, std::move(keys)));
           return {};
         },
         [this] {
           std::vector<test::TestRequest> out;
           for (auto& r : cloud_.server().requests())
             if (r.path == kClientRuntimeConfigPath) out.push_back(std::move(r));
           return out;
         },
         false},
    };
  }

  test::CloudFixture cloud_;
  test::ScopedCloudEnv env_{cloud_.base_url()};
  test::ResultsPageServer page_;
  test::CloudSearchRoute search_{cloud_.server()};
  test::ImageTaskRoute images_{cloud_.server(), "sk-alice"};
  test::MarketplaceRoutes market_{cloud_.server(), "sk-alice"};
  auth::testing::TestClock clock_;
  std::shared_ptr<storage::GlobalConfigStore> store_;
  std::shared_ptr<auth::AuthManager> manager_;
  async::Runtime runtime_{test::checked_runtime_options()};
};

TEST_F(SideCallsOwnAccount, EveryToolRoadGoesUnderTheTurnsAccountOrNotAtAll) {
  struct State {
    const char* what;
    std::function<void()> enter;
    // The key the cloud sees, or none: the road sends nothing and says the turn's account signed out.
    std::optional<std::string> key;
  };
  const State states[] = {
      {"her own login held", [] {}, "Bearer sk-alice"},
      {"the next account signed in", [&] { sign_in("bob", kBob); }, std::nullopt},
      {"nobody signed in", [&] { (void)run(manager_->logout()); }, std::nullopt},
  };
  sign_in("alice", kAlice);
  // The keys a turn begun for her holds, as the agent runtime gives them to its model calls and its tools.
  const auto keys = llm::account_session_keys(manager_, kTenant, kAlice);
  for (const auto& state : states) {
    SCOPED_TRACE(state.what);
    state.enter();
    for (const auto& road : roads()) {
      SCOPED_TRACE(road.what);
      const std::size_t before = road.seen().size();
      const std::string said = road.call(keys);
      const auto seen = road.seen();
      if (state.key) {
        ASSERT_EQ(seen.size(), before + 1);
        EXPECT_EQ(seen.back().header("Authorization"), *state.key);
        EXPECT_EQ(said, "");
      } else {
        EXPECT_EQ(seen.size(), before) << "sent under " << seen.back().header("Authorization");
        if (road.says) {
          EXPECT_NE(said.find(llm::kOwnerSignedOutText), std::string::npos) << said;
        }
      }
    }
  }
  // The second account's own turn does get its key.
  sign_in("bob", kBob);
  const auto bobs = llm::account_session_keys(manager_, kTenant, kBob);
  const auto before = search_.requests().size();
  (void)roads().front().call(bobs);
  ASSERT_EQ(search_.requests().size(), before + 1);
  EXPECT_EQ(search_.requests().back().header("Authorization"), "Bearer sk-bob");
}

}  // namespace
}  // namespace tarvo::server::turn_host
