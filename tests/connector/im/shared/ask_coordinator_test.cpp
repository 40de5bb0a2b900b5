// The ask coordinator over a real pending-permission store and interaction control plane: commands with
// ids, free-text answers, topic changes, stale asks, the write-scope override, judged decisions applied to
// a folder's batch with the next ask reminded, the group-chat rule and the prompt texts.
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/async/block_on.h"
#include "common/async/oneshot.h"
#include "common/async/runtime.h"
#include "common/async/task.h"
#include "connector/im/shared/ask_coordinator.h"
#include "im_test_support.h"
#include "runtime/permissions/pending_permission_request_store.h"
#include "runtime/run/interaction_control_plane.h"
#include "support/checked_runtime.h"
#include "support/test_home.h"

namespace tarvo::connector::im_test {
namespace {

using namespace tarvo::connector::im;
namespace im = tarvo::connector::im;
namespace fs = std::filesystem;
namespace res = runtime::permissions::resolution;
using nlohmann::json;

class RecordingSender final : public shared::AskSender {
 public:
  async::Task<Status> send_ask_prompt(shared::AskPrompt prompt) override {
    prompts.push_back(std::move(prompt));
    co_return Status{};
  }
  std::vector<shared::AskPrompt> prompts;
};

class AskCoordinatorTest : public RuntimeHomeTest {
 protected:
  void SetUp() override {
    RuntimeHomeTest::SetUp();
    coordinator_->permissions = std::make_shared<runtime::permissions::PendingPermissionRequestStore>();
    coordinator_->interactions = std::make_shared<runtime::run::InteractionControlPlane>();
    coordinator_->sender = sender_;
    coordinator_->feedback = std::make_shared<shared::AppFeedback>();
  }
  // A permission request in the store and its ask in the queue; the receiver of its answer.
  runtime::permissions::PermissionResolutionReceiver permission(
      const std::string& id, const std::string& tool = "Write",
      std::optional<std::string> path = std::nullopt,
      std::optional<std::string> path_auth_scope = std::nullopt, const std::string& run = "r1") {
    runtime::permissions::PendingPermissionRequest request;
    request.tool_call_id = id;
    request.conversation_id = "s1";
    request.run_id = run;
    request.tool_name = tool;
    request.message = "ok?";
    if (path) request.tool_call.input = json{{"file_path", *path}};
    request.path_auth_scope = path_auth_scope;
    auto rx = coordinator_->permissions->insert_pending_permission_request(request);
    EXPECT_TRUE(rx);
    run_void(shared::add_pending_ask(coordinator_, "s1",
                             shared::PendingAsk{run, "m", shared::ask::Permission{id, tool, "ok?", {}, path_auth_scope}}));
    return std::move(*rx);
  }
  runtime::run::InteractionAnswerReceiver question(const std::string& id, json payload) {
    auto rx = coordinator_->interactions->register_pending_interaction(runtime::run::InteractionRequest{
        id, "s1", "r1", "t-" + id, "AskUserQuestion", "askUserQuestion", payload});
    EXPECT_TRUE(rx);
    run_void(
        shared::add_pending_ask(coordinator_, "s1", shared::PendingAsk{"r1", "m", shared::ask::Question{id, "t-" + id, payload}}));
    return std::move(*rx);
  }
  shared::AskReplyOutcome reply(const std::string& text, std::optional<std::string> group_sender = std::nullopt) {
    return run(shared::try_handle_reply(coordinator_, "s1", text, std::move(group_sender)));
  }
  std::size_t open_asks() { return run(shared::snapshot_session_asks(coordinator_, "s1")).size(); }

  std::shared_ptr<shared::AskCoordinator> coordinator_ = std::make_shared<shared::AskCoordinator>();
  std::shared_ptr<RecordingSender> sender_ = std::make_shared<RecordingSender>();
};
using AskCoordinator = AskCoordinatorTest;

TEST_F(AskCoordinator, ApprovalCommandsRows) {
  struct Case {
    const char* text;
    bool remember;
  };
  for (const Case& c : {Case{"/approve call_1 allow", false}, Case{"/APPROVE call_1 Always", true},
                        Case{"approve call_1 永久允许 whatever", true}}) {
    SCOPED_TRACE(c.text);
    auto rx = permission("call_1");
    EXPECT_EQ(reply(c.text), shared::AskReplyOutcome(shared::outcome::PermissionResolved{}));
    auto got = run(rx.receive());
    ASSERT_TRUE(got);
    EXPECT_EQ(std::get<res::Approve>(*got).remember, c.remember);
    EXPECT_EQ(open_asks(), 0u);
  }
  // A bad word, or an id that is not the open ask's: the invalid-command reply, nothing resolved.
  auto rx = permission("call_1");
  for (const char* text : {"/approve call_1 maybe", "/approve call_2 deny", "/answer call_1 x"})
    EXPECT_EQ(reply(text), shared::AskReplyOutcome(shared::outcome::Reply{shared::kAskInvalidCommandText})) << text;
  EXPECT_TRUE(coordinator_->permissions->has_pending_permission_request("call_1"));
  EXPECT_EQ(open_asks(), 1u);
}

TEST_F(AskCoordinator, AnswerCommandsAndFreeTextAnswers) {
  struct Case {
    const char* what;
    json payload;
    std::string text;
    shared::AskReplyOutcome outcome;
    std::optional<json> submitted;         // the value submitted
    std::optional<std::string> cancelled;  // the cancel's reason
  };
  const json one = {{"questions", json::array({json{{"id", "q1"}, {"question", "颜色？"}}})}};
  const json two = {{"questions", json::array({json{{"id", "q1"}, {"question", "A?"}},
                                               json{{"id", "q2"}, {"question", "B?"}}})}};
  const auto free_text = [](json answers, const std::string& raw) {
    return json{{"answers", std::move(answers)},
                {"rawText", raw},
                {"annotations", {{"rawText", raw}, {"source", "im"}, {"answerMode", "freeText"}}}};
  };
  const Case cases[] = {
      {"cancel", one, "/answer q1 cancel", shared::outcome::Answered{}, std::nullopt,
       "User changed topic in IM channel: user cancelled interaction"},
      {"json", one, "/answer q1 {\"color\": \"blue\"}", shared::outcome::Answered{}, json{{"color", "blue"}},
       std::nullopt},
      {"words", one, "/answer q1 blue sky", shared::outcome::Answered{}, json{{"answer", "blue sky"}}, std::nullopt},
      {"topic", two, "换个事吧，帮我查天气", shared::outcome::TopicChanged{}, std::nullopt,
       "User changed topic in IM channel: user changed topic while ask user question was pending"},
      {"four lines", two, "A\n\nB\nC", shared::outcome::Answered{},
       free_text(json{{"q1", "A"}, {"q2", "B"}}, "A\n\nB\nC"), std::nullopt},
      {"one question", one, "  蓝色 ", shared::outcome::Answered{}, free_text(json{{"q1", "蓝色"}}, "蓝色"),
       std::nullopt},
      {"command-like", one, "/approve q1 allow", shared::outcome::Reply{shared::kAskInvalidCommandText}, std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto rx = question("q1", c.payload);
    EXPECT_EQ(reply(c.text), c.outcome);
    if (c.submitted || c.cancelled) {
      auto got = run(rx.receive());
      ASSERT_TRUE(got);
      if (c.submitted) {
        EXPECT_EQ(std::get<runtime::run::interaction_answer::Submit>(*got).value, *c.submitted);
      }
      if (c.cancelled) {
        EXPECT_EQ(std::get<runtime::run::interaction_answer::Cancel>(*got).reason, *c.cancelled);
      }
      EXPECT_EQ(open_asks(), 0u);
    } else {
      EXPECT_EQ(open_asks(), 1u);
      run_void(shared::remove_pending_ask(coordinator_, "s1",
                                  shared::PendingAsk{"r1", "m", shared::ask::Question{"q1", "t-q1", c.payload}}));
      (void)coordinator_->interactions->resolve_pending_interaction(
          "q1", runtime::run::interaction_answer::Cancel{"end"});
    }
  }
}

TEST_F(AskCoordinator, NoAskStaleAsksAndTheGroupRule) {
  EXPECT_EQ(reply("/approve call_1 allow"), shared::AskReplyOutcome(shared::outcome::NotHandled{}));
  // Asks whose requests the control planes no longer have are dropped.
  run_void(shared::add_pending_ask(coordinator_, "s1",
                           shared::PendingAsk{"r1", "m", shared::ask::Permission{"gone", "Write", "", {}, {}}}));
  EXPECT_EQ(reply("yes"), shared::AskReplyOutcome(shared::outcome::Reply{shared::kAskStalePermissionText}));
  run_void(shared::add_pending_ask(coordinator_, "s1",
                           shared::PendingAsk{"r1", "m", shared::ask::Question{"gone-q", "t", json::object()}}));
  EXPECT_EQ(reply("yes"), shared::AskReplyOutcome(shared::outcome::NotHandled{}));
  EXPECT_EQ(open_asks(), 0u);

  // In a group, another member's approval is not taken; the starter's is.
  auto rx = permission("call_1");
  coordinator_->run_sender = [](std::string) -> async::Task<std::optional<std::string>> {
    co_return "alice";
  };
  EXPECT_EQ(reply("/approve call_1 allow", "bob"), shared::AskReplyOutcome(shared::outcome::NotHandled{}));
  EXPECT_TRUE(coordinator_->permissions->has_pending_permission_request("call_1"));
  EXPECT_EQ(reply("/approve call_1 allow", "alice"), shared::AskReplyOutcome(shared::outcome::PermissionResolved{}));
}

TEST_F(AskCoordinator, AlwaysOnAWriteToolWidensAPathScopeToWrites) {
  struct Case {
    const char* tool;
    std::optional<std::string> scope;
  };
  for (const Case& c : {Case{"Write", "pathwrite:D:/work"}, Case{"write_file", "pathwrite:D:/work"},
                        Case{"Read", std::nullopt}}) {
    SCOPED_TRACE(c.tool);
    auto rx = permission("call_1", c.tool, std::nullopt, std::string("path: D:/work "));
    EXPECT_EQ(reply("/approve call_1 always"), shared::AskReplyOutcome(shared::outcome::PermissionResolved{}));
    auto got = run(rx.receive());
    ASSERT_TRUE(got);
    EXPECT_EQ(std::get<res::Approve>(*got).path_auth_scope, c.scope);
  }
}

TEST_F(AskCoordinator, JudgedDecisionsApplyToTheFoldersBatchAndRemindTheNextAsk) {
  const fs::path base = fs::canonical(root());
  fs::create_directories(base / "proj");
  fs::create_directories(base / "other");
  const std::string a = (base / "proj" / "a.txt").string();
  const std::string b = (base / "proj" / "b.txt").string();
  const std::string other = (base / "other" / "c.txt").string();
  auto ra = permission("call_a", "Write", a, "pathwrite:" + a);
  auto rb = permission("call_b", "Write", b, "pathwrite:" + b);
  auto rc = permission("call_c", "Write", other, "pathwrite:" + other);
  coordinator_->judge =
      std::make_shared<ScriptedJudge>(shared::intent::Resolve{shared::PermissionReplyDecision::AllowOnce, std::nullopt, "r"});
  EXPECT_EQ(reply("都可以"), shared::AskReplyOutcome(shared::outcome::PermissionResolved{}));
  for (auto* rx : {&ra, &rb}) {
    auto got = run(rx->receive());
    ASSERT_TRUE(got);
    EXPECT_FALSE(std::get<res::Approve>(*got).remember);
  }
  EXPECT_TRUE(coordinator_->permissions->has_pending_permission_request("call_c"));
  ASSERT_EQ(sender_->prompts.size(), 1u);
  EXPECT_EQ(sender_->prompts[0].ask_id, "call_c");
  EXPECT_EQ(sender_->prompts[0].text,
            shared::render_ask_prompt(run(shared::snapshot_session_asks(coordinator_, "s1")).at(0)));
  EXPECT_TRUE(sender_->prompts[0].last);
  EXPECT_EQ(shared::normalize_scope_path(" /tmp/x/ "), "/private/tmp/x");
  EXPECT_EQ(shared::normalize_scope_path("/tmp"), "/private/tmp");
}

TEST_F(AskCoordinator, AnAlwaysThatDoesNotCoverTheBatchChangesNothing) {
  const fs::path base = fs::canonical(root());
  fs::create_directories(base / "proj");
  std::ofstream(base / "proj" / "a.txt") << "x";
  const std::string a = (base / "proj" / "a.txt").string();
  const std::string b = (base / "proj" / "b.txt").string();
  auto ra = permission("call_a", "Write", a, "pathwrite:" + a);
  auto rb = permission("call_b", "Write", b, "pathwrite:" + b);
  coordinator_->judge =
      std::make_shared<ScriptedJudge>(shared::intent::Resolve{shared::PermissionReplyDecision::AllowAlways, a, "r"});
  EXPECT_EQ(reply("永久允许这个文件"), shared::AskReplyOutcome(shared::outcome::Reply{shared::kAskCoverageText}));
  EXPECT_EQ(open_asks(), 2u);
  // The folder covers both: each is approved with the scope the check returns for it.
  coordinator_->judge = std::make_shared<ScriptedJudge>(
      shared::intent::Resolve{shared::PermissionReplyDecision::AllowAlways, (base / "proj").string(), "r"});
  EXPECT_EQ(reply("永久允许 proj"), shared::AskReplyOutcome(shared::outcome::PermissionResolved{}));
  for (auto* rx : {&ra, &rb}) {
    auto got = run(rx->receive());
    ASSERT_TRUE(got);
    EXPECT_EQ(std::get<res::Approve>(*got).path_auth_scope, "pathwrite:" + (base / "proj").string());
  }
}

TEST_F(AskCoordinator, PromptTextsAreByteExact) {
  shared::PendingAsk permission_ask{"r1", "m", shared::ask::Permission{"c1", "Write", "写入 a.txt", {}, std::nullopt}};
  EXPECT_EQ(shared::render_ask_prompt(permission_ask),
            "🔒 我需要你的确认才能继续\n\n工具：**Write**\n\n> 写入 a.txt\n\n请选择以下操作之一：\n\n1. "
            "仅本次允许\n2. 永久允许\n"
            "3. 拒绝\n4. 取消当前任务\n\n你也可以直接回复自然语言说明授权范围或调整要求。");
  std::get<shared::ask::Permission>(permission_ask.kind).suggestions = {"只读", "全部"};
  EXPECT_EQ(shared::render_ask_prompt(permission_ask),
            "🔒 我需要你的确认才能继续\n\n工具：**Write**\n\n> 写入 a.txt\n\n请选择以下操作之一：\n\n1. "
            "只读\n2. 全部\n"
            "\n你也可以直接回复自然语言说明授权范围或调整要求。");
  shared::PendingAsk question_ask{
      "r1", "m",
      shared::ask::Question{
          "q1", "t1",
          json{{"questions", json::array({json{{"question", "颜色？"}},
                                          json{{"multiSelect", true},
                                               {"options", json::array({json{{"label", "A"}},
                                                                        json{{"label", "B"}}, "C"})}}})}}}};
  EXPECT_EQ(shared::render_ask_prompt(question_ask),
            "❓ 我有几个问题想问你\n\n**1. 颜色？**\n\n**2. 请选择一个选项**\n（可多选）\n- A\n- B\n"
            "\n你可以按选项回复，也可以直接用自然语言回答。");
}

}  // namespace
}  // namespace tarvo::connector::im_test
