// The turn driver's view of the chat runtime host: each call lands on the host operation of its slot.
#include "server/turn_host/turn_host_adapter.h"

#include <any>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/async/block_on.h"
#include "server/turn_host/host_world.h"
#include "server/turn_host/model_settings.h"
#include "support/test_home.h"

namespace tarvo::turn_host_adapter_tests {
namespace {

using namespace tarvo::server;
namespace fs = std::filesystem;
namespace chat = runtime::chat;

// The adapter and w.host work on the same state, so a value fetched through one can be checked
// against the other, and data stored early is there for later steps.
TEST(TurnHostAdapter, DriverCallsReachTheHostOperations) {
  tarvo::testing::TempDir dir;
  host_test::HostWorld w(dir.path() / "home");
  auto adapter = std::make_shared<turn_host::ChatTurnHostAdapter>(w.state);
  w.authorize("c1", dir.path() / "project");

  chat::TurnRequest request;
  request.conversation_id = "c1";
  auto config = w.run(adapter->load_turn_config_overrides(request));
  ASSERT_TRUE(config);
  EXPECT_EQ(config->max_iterations, 300u);
  EXPECT_EQ(config->authorized_workspace, (dir.path() / "project").string());
  ASSERT_TRUE(config->allowed_tool_names);
  EXPECT_EQ(config->allowed_tool_names->size(), 34u);

  EXPECT_EQ(adapter->conversation_dir("c1"), w.host->conversation_folder("c1"));
  auto root = w.run(adapter->get_workspace_root());
  ASSERT_TRUE(root);
  EXPECT_EQ(*root, w.host->workspace_root_path().string());
  // An empty list is a successful answer here, even though the turn's configuration above allows
  // 34 names.
  auto defs = w.run(adapter->get_tool_defs());
  ASSERT_TRUE(defs);
  EXPECT_TRUE(defs->empty());
  // The file sits in the store's shared folder, not in c1's own, yet it is what the call for c1
  // returns.
  tarvo::testing::write_text_file(w.host->current_store()->root() / "shared" / "cognitive" / "mem.md", "tea");
  auto core = w.run(adapter->load_core_memory("c1"));
  ASSERT_TRUE(core);
  EXPECT_EQ(*core, "tea");
  auto prompt = w.run(adapter->build_system_prompt(request));
  // The direct call uses a default request with no conversation id, so the equality also shows
  // that naming c1 does not alter the prompt in this setup.
  auto direct = w.run(w.host->build_system_prompt(turn_host::ChatRequest{}));
  ASSERT_TRUE(prompt);
  ASSERT_TRUE(direct);
  EXPECT_EQ(*prompt, *direct);

  storage::file_store::CompactBoundaryRecord record;
  record.id = "b1";
  record.conversation_id = "c1";
  ASSERT_TRUE(w.run(adapter->persist_compact_boundary(record)));
  auto last = w.run(adapter->latest_compact_boundary("c1"));
  ASSERT_TRUE(last);
  // Two layers are checked: the line above says the call succeeded, this one that a boundary was
  // found. Only then may the id be read.
  ASSERT_TRUE(*last);
  EXPECT_EQ((*last)->id, "b1");

  auto user = w.run(adapter->persist_user_message("c1", "hi", {}, std::nullopt, std::nullopt, std::nullopt));
  ASSERT_TRUE(user) << user.error().display();
  auto history = w.run(adapter->load_history("c1"));
  ASSERT_TRUE(history);
  ASSERT_FALSE(history->empty()) << "the stored user message comes back in the history";

  // The compaction summary is asked of the same model the turn uses.
  auto model = w.run(adapter->load_model_settings(request));
  ASSERT_TRUE(model);
  ASSERT_TRUE(model->summary_model);
  // The settings travel as std::any, and the cast throws if another type was stored. The reference
  // points into model, which must stay alive while it is used.
  const auto& settings = std::any_cast<const turn_host::ModelSettings&>(model->host_settings);
  // Each field is compared on its own, so a failure names the setting in which the summary model
  // departs from the turn's model.
  EXPECT_EQ(model->summary_model->primary_model, settings.primary_model);
  EXPECT_EQ(model->summary_model->primary_api_key, settings.primary_api_key);
  EXPECT_EQ(model->summary_model->cloud_model, settings.cloud_model);
  EXPECT_EQ(model->summary_model->thinking_type, settings.thinking_type);
  EXPECT_EQ(model->summary_model->context_window, settings.context_window);

  // A shortened result names a stored message that must exist.
  nlohmann::json missing{{"content", "marker"}, {"isError", false}, {"msgId", "msg-none"}, {"role", "tool"}};
  // Conversation c1 exists and already has a stored message, so it is the unknown msgId that makes
  // the update fail; nothing is added under the new id.
  EXPECT_FALSE(w.run(adapter->update_tool_result_message("c1", missing)));
}

}  // namespace
}  // namespace tarvo::turn_host_adapter_tests
