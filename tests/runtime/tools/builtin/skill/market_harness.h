#pragma once
// The marketplace tools against their peers on loopback: the skill harness plus the cloud fixture with
// the marketplace routes, an auth manager signed in with a known session key, and a conversation folder
// whose messages.jsonl the tests write.
#include <chrono>
#include <fstream>
#include <memory>
#include <string>

#include "auth/auth_manager.h"
#include "auth/auth_test_support.h"
#include "runtime/tools/builtin/skill/marketplace_client.h"
#include "runtime/tools/builtin/skill/skill_tool_harness.h"
#include "storage/crypto.h"
#include "storage/global_config_store.h"
#include "support/cloud_fixture.h"
#include "support/marketplace_fixture.h"
#include "llm/gateway_auth.h"

namespace tarvo::runtime::tools::builtin::skill::testing {

// The key the marketplace accepts; it must never show in an error text or a log line.
inline constexpr const char* kMarketSessionKey = "sk-market-77f1";

class MarketHarness : public SkillHarness {
 protected:
  MarketHarness() : env_(cloud_.base_url()), conversation_(fs::canonical(conversation_dir_.path())) {
    context_.conversation_dir = conversation_;
  }
  ~MarketHarness() override { auth_.reset(); }

  std::shared_ptr<auth::AuthManager> signed_in() {
    using namespace std::chrono_literals;
    if (auth_) return auth_;
    global_ = std::make_shared<storage::GlobalConfigStore>(storage::GlobalConfigStore::open(tarvo_home() / "global"));
    auto key = storage::load_master_key(tarvo_home() / "crypto");
    EXPECT_TRUE(key) << key.error().full_text();
    auth::AuthManagerOptions options;
    options.clock = clock_.fn();
    auth_ = auth::AuthManager::create(global_, key ? *key : nullptr, tarvo_home(), "market-test", options);
    auto login = auth::testing::make_login(clock_.now(), "market", 2h, 2h, 48h);
    login.session_key = kMarketSessionKey;
    EXPECT_TRUE(auth_->save_cloud_auth(login));
    run(auth_->restore_cloud_auth());
    cloud_.account().accept_access_token(login.access_token);
    cloud_.account().accept_refresh_token(login.refresh_token);
    return auth_;
  }
  // The signed-in account's keys, as a turn of it holds them.
  std::shared_ptr<llm::SessionKeySource> signed_in_keys() { return llm::auth_session_keys(signed_in()); }
  std::shared_ptr<MarketplaceClient> client() { return std::make_shared<CloudMarketplaceClient>(signed_in_keys()); }

  // Appends one stored message line to the conversation's messages.jsonl.
  void store_line(const std::string& line) {
    std::ofstream(conversation_ / "messages.jsonl", std::ios::app) << line << "\n";
  }
  static std::string skill_call_line(const std::string& key, const std::string& id) {
    json message{{"id", "m1"},
                 {"role", "assistant"},
                 {"content", ""},
                 {"toolCalls", json::array({json{{"id", "c1"}, {"name", "Skill"}, {"arguments", {{key, id}}}}})}};
    return message.dump();
  }
  // The conversation shows a Skill call for find-skills.
  void loaded_find_skills() { store_line(skill_call_line("skill_id", (user_root_ / "find-skills").string())); }

  test::CloudFixture cloud_;
  test::MarketplaceRoutes market_{cloud_.server(), kMarketSessionKey};
  test::ScopedCloudEnv env_;
  auth::testing::TestClock clock_;
  std::shared_ptr<storage::GlobalConfigStore> global_;
  std::shared_ptr<auth::AuthManager> auth_;
  tarvo::testing::TempDir conversation_dir_;
  fs::path conversation_;
};

inline std::string error_text(const ToolCallResult& result) {
  return result ? std::string("(no error)") : tool_error_text(result.error());
}

}  // namespace tarvo::runtime::tools::builtin::skill::testing
