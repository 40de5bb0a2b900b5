/*
 * Pins how the model settings of a turn are put together from built-in defaults, config.json, the
 * workspace's own settings file, the override on the runtime and the reasoning mode of the
 * request. The fixture builds one ChatRuntime per test; the tests rewrite the files or the
 * override and resolve again, relying on changes being seen by the next call. An override wins
 * over the workspace model and the stored one, and the default applies when none of them is given.
 * Stored API keys are decrypted on the way with the runtime's master key.
 */
#include "server/turn_host/model_settings.h"

#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "common/async/block_on.h"
#include "common/async/runtime.h"
#include "server/turn_host/chat_runtime.h"
#include "storage/crypto.h"
#include "storage/file_store/file_store.h"
#include "storage/file_store/store_config.h"
#include "support/log_capture.h"
#include "support/test_home.h"

namespace tarvo::server {
namespace {

namespace fs = std::filesystem;

// A runtime over a real root store on the data home, with the master key loaded there.
class ModelSettings : public tarvo::testing::FreshHomeTest {
 protected:
  // The fatal checks end SetUp before a failed result is dereferenced, and GoogleTest then skips
  // the test body, which would otherwise use a null runtime_.
  void SetUp() override {
    auto store = storage::file_store::FileStore::open(tarvo_home());
    ASSERT_TRUE(store) << store.error().full_text();
    auto key = storage::load_master_key(tarvo_home());
    ASSERT_TRUE(key) << key.error().full_text();
    key_ = *key;
    runtime_ = std::make_shared<turn_host::ChatRuntime>();
    runtime_->root_store = *store;
    runtime_->master_key = key_;
  }

  // The map replaces the whole file. The tables depend on this: a row without primaryModel expects
  // the default even after an earlier row stored "p".
  void write_settings(const std::map<std::string, std::string>& map) {
    ASSERT_TRUE(storage::file_store::write_store_config_map(tarvo_home() / "config.json", map));
  }
  // Encrypts with the same key the runtime holds, so the code under test can read the result back.
  std::string encrypted(const std::string& clear) {
    auto e = storage::encrypt_string(*key_, clear);
    EXPECT_TRUE(e);
    return e ? *e : std::string();
  }
  // The model is padded with spaces on both sides, so a test that expects the bare name also
  // proves the trimming.
  fs::path workspace_with_model(const std::string& model) {
    fs::path ws = root() / "ws";
    tarvo::testing::write_text_file(ws / ".tarvo" / "settings.json",
                                    "{\"primaryModel\":\"  " + model + "  \"}");
    return ws;
  }

  std::shared_ptr<const storage::SecureStorage> key_;
  std::shared_ptr<turn_host::ChatRuntime> runtime_;
};

turn_host::ChatRequest with_mode(std::optional<turn_host::ChatReasoningMode> mode) {
  turn_host::ChatRequest r;
  r.reasoning_mode = mode;
  return r;
}

// Without a mode thinking stays disabled. Deep enables it and selects the reasoner, while Auto
// sets adaptive and leaves the stored model type and budget alone.
TEST_F(ModelSettings, DefaultsWithTheReasoningModeApplied) {
  const auto none = turn_host::resolve_model_settings(*runtime_, with_mode(std::nullopt));
  EXPECT_EQ(none.primary_model, "deepseek-v3");
  EXPECT_EQ(none.thinking_type, "disabled");
  EXPECT_EQ(none.thinking_budget_tokens, 8000u);
  EXPECT_TRUE(none.auto_model_routing);
  EXPECT_TRUE(none.cloud_gateway_mode);
  EXPECT_EQ(none.context_window, std::nullopt);

  // Nothing has been stored yet at this point, so the step from 8000 to 8192 tokens comes from the
  // mode alone.
  const auto deep = turn_host::resolve_model_settings(*runtime_, with_mode(turn_host::ChatReasoningMode::Deep));
  EXPECT_EQ(deep.thinking_type, "enabled");
  EXPECT_EQ(deep.cloud_model_type, "reasoner");
  EXPECT_EQ(deep.thinking_budget_tokens, 8192u);

  write_settings({{"cloudModelType", "chat"}, {"thinkingBudgetTokens", "1234"}});
  const auto autos = turn_host::resolve_model_settings(*runtime_, with_mode(turn_host::ChatReasoningMode::Auto));
  EXPECT_EQ(autos.thinking_type, "adaptive");
  EXPECT_EQ(autos.cloud_model_type, "chat");
  EXPECT_EQ(autos.thinking_budget_tokens, 1234u);
}

TEST_F(ModelSettings, WorkspaceModelOverrideAndKeys) {
  const fs::path ws = workspace_with_model("ws-model");
  struct Case {
    const char* name;
    std::map<std::string, std::string> settings;
    std::optional<std::string> override_model;
    std::string model, cloud, custom, key;
  };
  // Encrypted once for the table; the row using it must get the clear text back.
  const std::string sealed = encrypted("sk-clear");
  // A workspace model replaces the primary model only, so cloudModel "c" survives, while an
  // override is trimmed and fills all three model fields. A blank override or workspace path
  // counts as none. A stored key without a colon is taken as clear text; one with a colon is
  // treated as encrypted and comes out empty if it cannot be decrypted.
  const Case cases[] = {
      {"workspace model",
       {{"workspacePath", ws.string()}, {"cloudModel", "c"}},
       std::nullopt,
       "ws-model",
       "c",
       "",
       ""},
      {"blank workspace path is not read",
       {{"workspacePath", "   "}, {"primaryModel", "p"}},
       std::nullopt,
       "p",
       "",
       "",
       ""},
      {"override beats workspace",
       {{"workspacePath", ws.string()}, {"cloudModel", "c"}},
       std::string("  ov  "),
       "ov",
       "ov",
       "ov",
       ""},
      {"blank override changes nothing", {{"primaryModel", "p"}}, std::string("   "), "p", "", "", ""},
      {"encrypted key", {{"primaryApiKey", sealed}}, std::nullopt, "deepseek-v3", "", "", "sk-clear"},
      {"key without colon unchanged",
       {{"primaryApiKey", "sk-plain"}},
       std::nullopt,
       "deepseek-v3",
       "",
       "",
       "sk-plain"},
      {"key that does not decrypt", {{"primaryApiKey", "00:zz"}}, std::nullopt, "deepseek-v3", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_settings(c.settings);
    // Assigned for every row, including the empty ones, so that no override carries over from the
    // row before.
    runtime_->model_override = c.override_model;
    const auto s = turn_host::resolve_model_settings(*runtime_, turn_host::ChatRequest{});
    EXPECT_EQ(s.primary_model, c.model);
    EXPECT_EQ(s.cloud_model, c.cloud);
    EXPECT_EQ(s.custom_model_name, c.custom);
    EXPECT_EQ(s.primary_api_key, c.key);
  }
}

// A failed decryption must not stop the turn: it yields an empty key and a single warning.
TEST_F(ModelSettings, UndecryptableKeyWarnsOnce) {
  tarvo::testing::ProcessLog log("app_lib::server::chat_runtime");
  EXPECT_EQ(turn_host::decrypt_api_key(key_, "00:zz"), "");
  const auto lines = log.messages_with("[run_llm_step] Failed to decrypt API key (err=");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("), returning empty"), std::string::npos);
  // Without a master key the stored text comes back as it is, even when it looks encrypted.
  EXPECT_EQ(turn_host::decrypt_api_key(nullptr, "00:zz"), "00:zz");
  EXPECT_EQ(turn_host::decrypt_api_key(key_, ""), "");
}

TEST_F(ModelSettings, ResolvedAppSettings) {
  write_settings({{"primaryModel", "p"},
                  {"primaryApiKey", encrypted("sk-1")},
                  {"workspacePath", workspace_with_model("w").string()}});
  // Competes with both the stored "p" and the workspace's "w", and has to win after trimming.
  runtime_->model_override = " m ";
  const auto s = turn_host::resolve_app_settings(*runtime_);
  EXPECT_EQ(s->primary_model, "m");
  EXPECT_EQ(s->cloud_model, "m");
  EXPECT_EQ(s->custom_model_name, "m");
  EXPECT_EQ(s->primary_api_key, "sk-1");

  // An empty config file counts as no settings. The override has to be cleared as well, or "m"
  // would still hide the default.
  tarvo::testing::write_text_file(tarvo_home() / "config.json", "");
  runtime_->model_override.reset();
  EXPECT_EQ(turn_host::resolve_app_settings(*runtime_)->primary_model, "deepseek-v3");
}

TEST_F(ModelSettings, DefaultRequestsGetFreshIdentifiers) {
  const auto a = turn_host::default_chat_request();
  const auto b = turn_host::default_chat_request();
  // The length of a UUID in its usual text form with hyphens.
  EXPECT_EQ(a.id.size(), 36u);
  EXPECT_NE(a.id, b.id);
  EXPECT_FALSE(a.reasoning_mode);
  // default_model_settings is a task, so it needs a running executor. The result is taken before
  // the runtime stops.
  async::Runtime rt(async::Runtime::Options{1, 1});
  rt.start();
  const auto s = async::block_on(rt.executor(), turn_host::default_model_settings(runtime_));
  rt.stop();
  EXPECT_EQ(s.primary_model, "deepseek-v3");
}

}  // namespace
}  // namespace tarvo::server
