#pragma once
// The gateway entries against the cloud on loopback: a runtime, the cloud fixture with the cloud base URLs
// pointed at it, a gateway over the runs it is given (a fake at the seam unless a test brings the runtime's
// registry) whose waits between attempts end at once, and helpers to read a stream to its end.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "auth/auth_manager.h"
#include "auth/auth_test_support.h"
#include "common/async/block_on.h"
#include "llm/gateway.h"
#include "llm/gateway_auth.h"
#include "llm/llm_test_support.h"
#include "llm/model_call_runs.h"
#include "storage/crypto.h"
#include "storage/global_config_store.h"
#include "support/checked_runtime.h"
#include "support/cloud_fixture.h"

namespace tarvo::llm::testing {

// Stands in for the runtime's run registry at the gateway's seam: it notes every model call linked to a
// conversation and hands out a signal per conversation that nothing raises.
class FakeModelCallRuns final : public ModelCallRuns {
 public:
  using Link = std::pair<std::string, std::string>;  // conversation id, task id

  Result<async::CancelSignalReceiver> link_model_call(const std::string& conversation_id,
                                                      const std::string& task_id) override {
    std::lock_guard lock(mutex_);
    links_.emplace_back(conversation_id, task_id);
    return signals_[conversation_id].subscribe();
  }

  std::vector<Link> links() const {
    std::lock_guard lock(mutex_);
    return links_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Link> links_;
  std::map<std::string, async::CancelSignalSender> signals_;
};

// The builtin catalog the gateway offers in these tests, in place of the runtime's, which sits above it.
inline std::vector<ToolDefinition> test_tool_catalog() {
  const auto schema = [](const char* field) {
    return nlohmann::json{{"type", "object"},
                          {"properties", {{field, {{"type", "string"}}}}},
                          {"required", nlohmann::json::array({field})}};
  };
  return {{"Read", "reads a file", schema("file_path")},
          {"Bash", "runs a command", schema("command")},
          {"TaskOutput", "reads a background task's output", schema("task_id")}};
}

class GatewayHarness {
 public:
  explicit GatewayHarness(std::shared_ptr<ModelCallRuns> runs = std::make_shared<FakeModelCallRuns>())
      : env_(cloud_.base_url()), runs_(std::move(runs)) {
    // The runtime installs its own catalog at start; these tests offer a small one of theirs instead.
    set_builtin_tool_catalog(test_tool_catalog());
    gateway_->run_registry = runs_;
    gateway_->clock = &clock_;
    runtime_.start();
  }
  ~GatewayHarness() { runtime_.stop(); }

  template <class T>
  T run(async::Task<T> task) {
    return async::block_on(runtime_.executor(), std::move(task));
  }

  test::CloudFixture& cloud() { return cloud_; }
  LlmGateway& gateway() { return *gateway_; }
  std::shared_ptr<LlmGateway> gateway_handle() { return gateway_; }
  InstantClock& clock() { return clock_; }
  async::Runtime& runtime() { return runtime_; }

  // Settings whose key the gateway fixture accepts when nothing else is set.
  static storage::AppSettings settings() {
    auto s = storage::default_app_settings();
    s.primary_api_key = "sk-setting";
    s.cloud_model = "cloud-hint";
    return s;
  }

  // The texts of the stream's items until its end.
  std::vector<std::string> drain(ProviderStream& stream) {
    return run([&]() -> async::Task<std::vector<std::string>> {
      std::vector<std::string> out;
      while (auto item = co_await stream.next()) {
        if (auto* t = item->get_if<StreamEvent::TextDelta>()) out.push_back(t->text);
        if (auto* e = item->get_if<StreamEvent::Error>()) out.push_back("error:" + e->text);
      }
      co_return out;
    }());
  }

 private:
  test::CloudFixture cloud_;
  test::ScopedCloudEnv env_;
  InstantClock clock_;
  std::shared_ptr<LlmGateway> gateway_ = std::make_shared<LlmGateway>();
  std::shared_ptr<ModelCallRuns> runs_;
  async::Runtime runtime_{test::checked_runtime_options()};
};

}  // namespace tarvo::llm::testing

namespace tarvo::llm_test {

inline std::vector<llm::ChatMessage> user_says(const std::string& text) {
  return {llm::ChatMessage::make("user", text)};
}

// The suite of the gateway entries: a harness per test over the runs `make_runs` gives (the fake unless a
// suite overrides it), and an account to sign in with.
class LlmGateway : public tarvo::testing::FreshHomeTest {
 protected:
  void SetUp() override {
    FreshHomeTest::SetUp();
    h_ = std::make_unique<llm::testing::GatewayHarness>(make_runs());
  }
  virtual std::shared_ptr<llm::ModelCallRuns> make_runs() { return fake_runs_; }
  void TearDown() override {
    manager_.reset();
    h_.reset();
    // The gate log's writer thread outlives the runtime: records a stream queued last must land before
    // the home goes, or they create its logs folder again.
    llm::flush_gate_log();
    FreshHomeTest::TearDown();
  }

  llm::ProviderResult<llm::LlmStream> stream(std::vector<llm::ChatMessage> messages,
                                             std::optional<std::string> conv,
                                             std::optional<std::string> run_id = std::nullopt,
                                             std::optional<std::string> system_prompt = std::nullopt) {
    return h_->run(llm::stream_message(std::move(messages), std::nullopt, std::nullopt, std::nullopt,
                                       h_->gateway(), settings_, system_prompt, std::nullopt, conv,
                                       std::nullopt, run_id, 1024));
  }

  // A manager over the data home, signed out.
  void make_manager() {
    store_ = std::make_shared<storage::GlobalConfigStore>(
        storage::GlobalConfigStore::open(tarvo_home() / "global"));
    auto key = storage::load_master_key(tarvo_home() / "crypto");
    ASSERT_TRUE(key) << key.error().full_text();
    auth::AuthManagerOptions options;
    options.clock = clock_.fn();
    manager_ = auth::AuthManager::create(store_, *key, tarvo_home(), "web-api", options);
    h_->gateway().auth = llm::auth_session_keys(manager_);
  }

  // Signed in with a session key that lapsed, so that the first use mints "sk-f1"; the clock then moves past
  // the minting throttle.
  void sign_in() {
    using namespace std::chrono_literals;
    make_manager();
    const auto login = auth::testing::make_login(clock_.now(), "1", -1s, 2h, 48h);
    ASSERT_TRUE(manager_->save_cloud_auth(login));
    h_->run(manager_->restore_cloud_auth());
    h_->cloud().account().accept_access_token(login.access_token);
    h_->cloud().account().accept_refresh_token(login.refresh_token);
    auto minted = h_->run(manager_->get_session_key());
    ASSERT_TRUE(minted) << minted.error().message();
    ASSERT_EQ(*minted, "sk-f1");
    clock_.advance(61s);
  }

  std::size_t key_creations() { return h_->cloud().account().count(test::AccountEndpoint::SessionKeys); }

  std::shared_ptr<llm::testing::FakeModelCallRuns> fake_runs_ =
      std::make_shared<llm::testing::FakeModelCallRuns>();
  std::unique_ptr<llm::testing::GatewayHarness> h_;
  storage::AppSettings settings_ = llm::testing::GatewayHarness::settings();
  auth::testing::TestClock clock_;
  std::shared_ptr<storage::GlobalConfigStore> store_;
  std::shared_ptr<auth::AuthManager> manager_;
};

}  // namespace tarvo::llm_test
