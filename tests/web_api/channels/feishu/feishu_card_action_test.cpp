// The Feishu card-action worker against a live session with real pending requests: the decision each button
// delivers, the sender check (a card without its user is refused), the answers and the form's texts.
#include "web_api/channels/feishu/feishu_card_action.h"

#include <gtest/gtest.h>

#include "common/async/block_on.h"
#include "common/async/oneshot.h"
#include "connector/im/feishu/interactive.h"
#include "runtime/permissions/pending_permission_request_store.h"
#include "runtime/run/interaction_control_plane.h"
#include "web_api/runs/runs_fixture.h"

namespace tarvo::web_api::channels_test {
namespace {

using runtime::permissions::PendingPermissionRequest;
using runtime::permissions::PermissionResolution;
using runtime::permissions::PermissionResolutionReceiver;
using runtime::permissions::RuleSource;
namespace res = runtime::permissions::resolution;
namespace feishu = connector::im::feishu;
using nlohmann::json;

// Plays both ends of a card click: a test puts a real pending request into the live session,
// `click` makes the callback that the card's button would send, and `answer` hands it to the
// worker. What was decided arrives at the receiver that `ask` returned, while the worker's own
// return value is what the user sees in the chat.
class FeishuCardAction : public tarvo::testing::FreshHomeTest {
 protected:
  // The session id has to be the c1 that the requests and cards carry, since the worker gets no
  // session from the test and must find it from the callback.
  void SetUp() override { session_ = h_.add_live_session("c1"); }
  // Leaves a request pending and returns the receiving end, on which the decision for this tool
  // call will arrive.
  PermissionResolutionReceiver ask(const std::string& tool_call_id) {
    PendingPermissionRequest r;
    r.tool_call_id = tool_call_id;
    r.conversation_id = "c1";
    r.run_id = "r1";
    r.tool_name = "Bash";
    r.message = "run ls?";
    // Both scopes are offered, so the row for "allow_always" also shows which one is taken: the
    // user's, not the session's.
    r.remember_options = {RuleSource::Session, RuleSource::User};
    r.mode = runtime::run::PermissionMode::AcceptEdits;
    auto rx = session_->pending_permissions->insert_pending_permission_request(std::move(r));
    EXPECT_TRUE(rx);
    return std::move(*rx);
  }
  // The callback of a click on the card's button for `decision`, by `operator_id`.
  static json click(const std::string& tool_call_id, const std::string& decision, const std::string& expected,
                    const std::string& operator_id) {
    // The button's value is taken from a card made by the real builder, so the test follows any
    // change in what the card carries. `expected` goes into the card as the user who may answer,
    // while `operator_id` goes into the callback as the user who clicked.
    auto card = feishu::build_feishu_permission_card("p", "c1", tool_call_id, expected);
    json value;
    // Buttons are found by element name; if none matches, `value` stays null and the callback
    // carries no decision.
    for (const auto& e : card["body"]["elements"])
      if (e.value("name", "") == "tarvo_permission_" + decision) value = e["behaviors"][0]["value"];
    return json{
        {"schema", "2.0"},
        {"header", {{"event_type", "card.action.trigger"}}},
        {"event",
         {{"operator", {{"open_id", operator_id}}}, {"action", {{"tag", "button"}, {"value", value}}}}}};
  }
  json answer(json payload) {
    // Runs the worker to its end on the harness's server and returns the response meant for the
    // card callback.
    return h_.server().run(answer_feishu_card_action(h_.api(), std::move(payload), "m1"));
  }
  bool pending(const std::string& id) {
    return session_->pending_permissions->has_pending_permission_request(id);
  }

  runs_test::RunsHarness h_;
  std::shared_ptr<runtime::session::SessionRuntime> session_;
};

TEST_F(FeishuCardAction, EachButtonDeliversItsDecisionOnce) {
  struct Row {
    std::string decision;
    PermissionResolution expected;
    std::string label;
  };
  // The two approvals differ in the remember flag and its scope: "allow_once" remembers nothing,
  // "allow_always" remembers for the user.
  const std::vector<Row> rows = {
      {"allow_once", res::Approve{std::nullopt, std::nullopt, std::nullopt, false, RuleSource::Session},
       "仅本次允许"},
      {"allow_always", res::Approve{std::nullopt, std::nullopt, std::nullopt, true, RuleSource::User},
       "永久允许"},
      {"deny",
       res::Deny{"Permission request denied from Feishu CardKit card.", std::nullopt, false,
                 RuleSource::Session},
       "拒绝"},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.decision);
    // A new id for each row (t0, t1, t2), because a request that has been answered is no longer
    // pending.
    const std::string id = "t" + std::to_string(n++);
    auto rx = ask(id);
    auto got = answer(click(id, row.decision, "ou_asker", "ou_asker"));
    EXPECT_EQ(got["toast"], (json{{"content", "已处理"}, {"type", "success"}}));
    EXPECT_EQ(got["card"]["type"], "raw");
    // The header is green for a denial as well: it shows that the click was handled, not what was
    // decided.
    EXPECT_EQ(got["card"]["data"]["header"]["template"], "green");
    EXPECT_EQ(got["card"]["data"]["body"]["elements"][0]["content"], "已选择：**" + row.label + "**");
    auto resolution = h_.server().run(rx.receive());
    ASSERT_TRUE(resolution);
    EXPECT_EQ(*resolution, row.expected);
    // The same click again finds nothing pending.
    EXPECT_EQ(answer(click(id, row.decision, "ou_asker", "ou_asker"))["toast"]["content"],
              "该请求已处理或已过期");
  }
}

TEST_F(FeishuCardAction, OnlyTheAskedUserMayAnswer) {
  auto rx = ask("t1");
  // The second and third rows have a card that names no user. The third matters most: both ids are
  // empty and so equal, and a plain comparison would let the click through.
  for (const auto& [expected, operator_id] : std::vector<std::pair<std::string, std::string>>{
           {"ou_asker", "ou_other"}, {"", "ou_other"}, {"", ""}}) {
    SCOPED_TRACE(expected + "/" + operator_id);
    auto got = answer(click("t1", "allow_once", expected, operator_id));
    // The whole response is compared, so a refusal may hold nothing but the toast; in particular
    // it must not replace the card, which the right user still needs.
    EXPECT_EQ(got, (json{{"toast", {{"content", "只有发起请求的用户可以操作"}, {"type", "warning"}}}}));
    EXPECT_TRUE(pending("t1"));
  }
  // A decision that differs only in case is decoded, then fails as unknown.
  auto other_case = click("t1", "allow_once", "ou_asker", "ou_asker");
  other_case["event"]["action"]["value"]["decision"] = "Allow_once";
  EXPECT_EQ(answer(other_case)["toast"]["content"], "该请求已处理或已过期");
  EXPECT_TRUE(pending("t1"));
  // A value that cannot be decoded gets its own message, different from the one for a request that
  // is no longer pending.
  EXPECT_EQ(answer(json{{"event", {{"action", {{"value", "not an object"}}}}}}),
            (json{{"toast", {{"content", "无法识别该操作"}, {"type", "warning"}}}}));
}

TEST_F(FeishuCardAction, AFormSubmitAnswersTheQuestionsInOrder) {
  runtime::run::InteractionRequest q{
      "i1",
      "c1",
      "r1",
      "call-i1",
      "AskUserQuestion",
      "askUserQuestion",
      json{{"questions", json::array({{{"question", "环境？"}, {"options", {"dev", "prod"}}},
                                      {{"question", "模块？"}, {"options", {"a", "b"}}}})}}};
  auto rx = session_->interactions->register_pending_interaction(std::move(q));
  ASSERT_TRUE(rx);
  // Written by hand, not taken from a built card: these keys lead the worker to the session and
  // the interaction and name the user who may answer.
  json value = {{"action", "tarvo_user_question"},
                {"session_id", "c1"},
                {"interaction_id", "i1"},
                {"expected_sender_open_id", "ou_asker"}};
  // Answers arrive as question_0, question_1 and so on, counted from zero in the order of the
  // questions. This form leaves out the second, and the worker refuses it as a whole instead of
  // submitting half an answer.
  json missing = {{"event",
                   {{"operator", {{"open_id", "ou_asker"}}},
                    {"action", {{"value", value}, {"form_value", {{"question_0", "dev"}}}}}}}};
  EXPECT_EQ(answer(missing)["toast"]["content"], "该请求已处理或已过期");
  json full = missing;
  // The refused form left the interaction pending, so the same callback can be completed and sent
  // again. The answer is a text that holds a JSON array: "a" and " b " become "a、b", and the empty
  // entry is dropped.
  full["event"]["action"]["form_value"]["question_1"] = R"(["a"," b ",""])";
  auto got = answer(full);
  EXPECT_EQ(got["toast"]["type"], "success");
  auto submitted = h_.server().run(rx->receive());
  ASSERT_TRUE(submitted);
  auto& submit = std::get<runtime::run::interaction_answer::Submit>(*submitted);
  // One line per question, in question order, with the several choices of one question joined
  // inside their line.
  EXPECT_EQ(submit.value["rawText"], "dev\na、b");
  EXPECT_EQ(submit.value["annotations"]["source"], "feishuCardKit");
  EXPECT_EQ(submit.value["annotations"]["answerMode"], "structuredForm");
}

TEST_F(FeishuCardAction, FormInputsBecomeAnswerTexts) {
  // Texts are trimmed, and arrays keep just their non-blank texts, so the number 3 is dropped. A
  // text that parses as an array is treated as one, but if nothing in it is usable, as in [" "],
  // the text itself is the answer. An empty text, a bare number and an empty array give no answer
  // at all.
  const std::vector<std::pair<json, std::optional<std::string>>> cases = {
      {" x ", "x"},
      {json::array({"a", " ", 3, "b"}), "a、b"},
      {R"(["a","b"])", "a、b"},
      {R"([" "])", R"([" "])"},
      {"", std::nullopt},
      {5, std::nullopt},
      {json::array(), std::nullopt},
  };
  for (const auto& [input, text] : cases) {
    SCOPED_TRACE(input.dump());
    EXPECT_EQ(feishu_form_answer(input), text);
  }
}

}  // namespace
}  // namespace tarvo::web_api::channels_test
