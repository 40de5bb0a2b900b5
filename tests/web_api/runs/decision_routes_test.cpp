// Answers to what a running turn waits on, through the routes and the Telegram card callback, against a
// live session that holds real pending requests: the decision each answer delivers, the lookups' texts,
// the listings, and that the first answer wins.
#include <gtest/gtest.h>

#include "common/async/block_on.h"
#include "common/async/oneshot.h"
#include "runs_fixture.h"
#include "runtime/permissions/pending_permission_request_store.h"
#include "runtime/run/interaction_control_plane.h"
#include "web_api/runs/permission_decisions.h"

namespace tarvo::web_api::runs_test {
namespace {

using runtime::permissions::PendingPermissionRequest;
using runtime::permissions::PermissionResolution;
using runtime::permissions::PermissionResolutionReceiver;
using runtime::permissions::RuleSource;
namespace res = runtime::permissions::resolution;

// Puts real pending requests into a live session's stores and answers them from outside, by HTTP
// or by the Telegram callback. Each registration returns a one-shot receiver, the end a waiting
// tool call would hold, and the tests read from it what was delivered. A receiver therefore has to
// outlive the answer sent to it. The session stores and the routes share state through the
// harness, so a request registered directly is visible to the next HTTP call.
class DecisionFixture : public ::testing::Test {
 protected:
  void SetUp() override { session_ = h_.add_live_session("c1"); }

  // Keep the returned receiver: once it is destroyed, an answer to this request can no longer be
  // delivered. The two optional arguments matter just to the listing test; the others take an
  // empty list and no default.
  PermissionResolutionReceiver ask(const std::string& tool_call_id, std::vector<RuleSource> options = {},
                                   std::optional<RuleSource> default_destination = std::nullopt) {
    PendingPermissionRequest r;
    r.tool_call_id = tool_call_id;
    r.conversation_id = "c1";
    r.run_id = "r1";
    r.tool_name = "Write";
    r.message = "write x?";
    r.remember_options = std::move(options);
    r.default_destination = default_destination;
    r.mode = runtime::run::PermissionMode::AcceptEdits;
    auto rx = session_->pending_permissions->insert_pending_permission_request(std::move(r));
    EXPECT_TRUE(rx);
    return std::move(*rx);
  }
  // Blocks until the decision arrives. A failed receive yields a Cancel with the text "nothing",
  // which no expected row holds, so the comparison after it fails too.
  PermissionResolution answer_of(PermissionResolutionReceiver& rx) {
    auto got = h_.server().run(rx.receive());
    EXPECT_TRUE(got);
    return got ? *got : PermissionResolution{res::Cancel{"nothing"}};
  }
  // The tool call id is derived from the interaction id, so "i1" is listed with "call-i1".
  runtime::run::InteractionAnswerReceiver question(const std::string& id) {
    runtime::run::InteractionRequest q{id, "c1", "r1", "call-" + id, "AskUserQuestion", "askUserQuestion",
                                  nlohmann::json{{"questions", nlohmann::json::array({"which?"})}}};
    auto rx = session_->interactions->register_pending_interaction(std::move(q));
    EXPECT_TRUE(rx);
    return std::move(*rx);
  }
  net::HttpResponse post(const std::string& path, const std::string& body) { return h_.post_json(path, body); }
  bool pending(const std::string& tool_call_id) {
    return session_->pending_permissions->has_pending_permission_request(tool_call_id);
  }

  // Declared before session_, so the fixture gives up its share of the session before the harness
  // is destroyed.
  RunsHarness h_;
  std::shared_ptr<runtime::session::SessionRuntime> session_;
};

class PermissionRoutes : public DecisionFixture {};
class InteractionRoutes : public DecisionFixture {};

// Each row registers a fresh request, answers it by its route and compares the whole decision, so
// a field that should stay unset is checked as well.
TEST_F(PermissionRoutes, DeliverTheDecisionTheBodyAsksFor) {
  struct Row {
    const char* name;
    std::string route;  // approve | deny | cancel
    std::string body;
    PermissionResolution expected;
  };
  // A list holding one string-keyed pair becomes the object {"path":"x"}, equal to the parsed
  // updatedInput of the first row.
  nlohmann::json input = {{"path", "x"}};
  // Messages are trimmed: "  ok  " arrives as "ok". A blank one becomes no message for approve but
  // a default sentence for deny. Unknown keys are ignored, and so is updatedInput on a deny. The
  // array form goes by position, with remember second and destination third.
  const Row rows[] = {
      {"approve with everything", "approve",
       R"({"updatedInput":{"path":"x"},"remember":true,"destination":"workspace","message":"  ok  "})",
       res::Approve{"ok", std::nullopt, input, true, RuleSource::Workspace}},
      {"approve, blank message, null destination", "approve", R"({"message":"   ","destination":null,"other":1})",
       res::Approve{}},
      {"approve as an array", "approve", R"([null, true, "user", null])",
       res::Approve{std::nullopt, std::nullopt, std::nullopt, true, RuleSource::User}},
      {"deny, blank message", "deny", R"({"message":"   ","updatedInput":{"a":1}})",
       res::Deny{"Permission request denied by user.", std::nullopt, false, std::nullopt}},
      {"deny with a reason", "deny", R"({"message":" not now ","remember":true})",
       res::Deny{"not now", std::nullopt, true, std::nullopt}},
      {"cancel, empty body", "cancel", "{}", res::Cancel{"Permission request cancelled by user."}},
      {"cancel with a message", "cancel", R"({"message":"  stop it "})", res::Cancel{"stop it"}},
  };
  int n = 0;
  for (const auto& row : rows) {
    // A new id per row (t0, t1, ...) keeps one row's request from answering for another's.
    const std::string id = "t" + std::to_string(n++);
    auto rx = ask(id);
    auto r = post("/api/v1/conversations/c1/permission-requests/" + id + "/" + row.route, row.body);
    ASSERT_EQ(r.head.status, 200) << row.name << ": " << r.body;
    EXPECT_EQ(r.body, "null");
    EXPECT_EQ(answer_of(rx), row.expected) << row.name;
    EXPECT_FALSE(pending(id));
    // The second answer finds nothing: nothing is delivered or remembered twice.
    auto again = post("/api/v1/conversations/c1/permission-requests/" + id + "/" + row.route, row.body);
    EXPECT_EQ(again.head.status, 422) << row.name;
    EXPECT_EQ(again.body, R"({"error":"待处理的权限请求不存在或不属于该对话"})") << row.name;
  }
}

TEST_F(PermissionRoutes, LookupsFindOnlyTheRightSessionAndFailuresChangeNothing) {
  auto rx = ask("t1");
  // c2 is live but does not hold t1, so the refusal comes from the request's owner and not from an
  // unknown conversation.
  h_.add_live_session("c2");
  auto wrong = post("/api/v1/conversations/c2/permission-requests/t1/approve", "{}");
  EXPECT_EQ(wrong.body, R"({"error":"待处理的权限请求不存在或不属于该对话"})");
  // Destinations are matched exactly, unlike messages, which are trimmed: the leading space alone
  // makes "user" invalid.
  auto bad_destination = post("/api/v1/conversations/c1/permission-requests/t1/approve", R"({"destination":" user"})");
  EXPECT_EQ(bad_destination.body, R"({"error":"无效的 destination 参数"})");
  // Sent without the post helper, which would supply a JSON body; cancel accepts "{}" but not a
  // request with no body at all.
  auto no_body = h_.server().send(net::HttpRequest::post(h_.server().url("/api/v1/conversations/c1/permission-requests/t1/cancel")));
  EXPECT_EQ(no_body.head.status, 415);
  EXPECT_TRUE(pending("t1")) << "refused answers leave the request pending";
  // A blank conversation segment searches every live session.
  auto anywhere = post("/api/v1/conversations/%20/permission-requests/t1/deny", "{}");
  EXPECT_EQ(anywhere.head.status, 200) << anywhere.body;
  EXPECT_TRUE(std::holds_alternative<res::Deny>(answer_of(rx)));
  // With no conversation named, the same miss is reported as expired instead of as belonging
  // elsewhere.
  auto expired = post("/api/v1/conversations/%20/permission-requests/t1/deny", "{}");
  EXPECT_EQ(expired.body, R"({"error":"待处理的权限请求不存在或已过期"})");
  // The tool call that asked is gone: the delivery fails and says so.
  { auto dropped = ask("t2"); }
  auto gone = post("/api/v1/conversations/c1/permission-requests/t2/approve", "{}");
  EXPECT_EQ(gone.body, R"({"error":"failed to deliver permission resolution"})");
}

TEST_F(PermissionRoutes, ThePermissionListingIsASnapshotWithNineKeys) {
  auto rx1 = ask("t1", {RuleSource::Session, RuleSource::User}, RuleSource::User);
  auto rx2 = ask("t2");
  auto r = h_.get("/api/v1/conversations/c1/permission-requests");
  ASSERT_EQ(r.head.status, 200);
  auto list = nlohmann::json::parse(r.body);
  ASSERT_EQ(list.size(), 2u);
  // Keyed by tool call id, so the test does not depend on the listing's order.
  std::map<std::string, nlohmann::json> by_id;
  for (auto& e : list) by_id[e.at("toolCallId")] = e;
  // dump() writes object keys in sorted order, so one string comparison pins the names, the values
  // and the absence of a tenth key.
  EXPECT_EQ(by_id["t1"].dump(),
            R"({"conversationId":"c1","defaultDestination":"user","message":"write x?","mode":"acceptEdits",)"
            R"("rememberOptions":["session","user"],"runId":"r1","suggestions":null,"toolCallId":"t1","toolName":"Write"})");
  // No options is an empty array, while no default destination is null; a client can iterate the
  // first without a check.
  EXPECT_EQ(by_id["t2"].at("rememberOptions"), nlohmann::json::array());
  EXPECT_TRUE(by_id["t2"].at("defaultDestination").is_null());
  ASSERT_EQ(post("/api/v1/conversations/c1/permission-requests/t1/approve", "{}").head.status, 200);
  EXPECT_EQ(nlohmann::json::parse(h_.get("/api/v1/conversations/c1/permission-requests").body).size(), 1u);
  // t2 is still pending in c1 here, so the empty list can come only from the id with its trailing
  // space matching nothing.
  EXPECT_EQ(h_.get("/api/v1/conversations/c1%20/permission-requests").body, "[]") << "ids are not trimmed";
}

TEST_F(PermissionRoutes, TheTelegramCardAnswersLikeTheRoutesAndALostRaceIsExpired) {
  auto callback = telegram_permission_callback(h_.api());
  struct Row {
    ApprovalChoice choice;
    PermissionResolution expected;
  };
  // AllowAlways is a remembered approval stored at the user level; AllowOnce equals an approve
  // with an empty body.
  const Row rows[] = {
      {ApprovalChoice::AllowOnce, res::Approve{}},
      {ApprovalChoice::AllowAlways, res::Approve{std::nullopt, std::nullopt, std::nullopt, true, RuleSource::User}},
      {ApprovalChoice::Deny, res::Deny{"Permission request denied from Telegram approval card.", std::nullopt, false,
                                       std::nullopt}},
  };
  int n = 0;
  for (const auto& row : rows) {
    const std::string id = "tg" + std::to_string(n++);
    auto rx = ask(id);
    auto outcome = h_.server().run(callback("c1", id, row.choice));
    EXPECT_EQ(outcome.kind, ApprovalCallbackOutcome::Kind::Submitted);
    EXPECT_EQ(answer_of(rx), row.expected);
    // A second press on the same card finds the request already taken.
    auto late = h_.server().run(callback("c1", id, row.choice));
    EXPECT_EQ(late.kind, ApprovalCallbackOutcome::Kind::Expired);
  }
  // An empty weak_ptr stands for a server state that is already gone; the callback must report
  // Expired without touching it.
  std::weak_ptr<WebApiState> none;
  auto orphan = telegram_permission_callback(none);
  EXPECT_EQ(h_.server().run(orphan("c1", "tg0", ApprovalChoice::AllowOnce)).kind, ApprovalCallbackOutcome::Kind::Expired);
}

TEST_F(InteractionRoutes, AreAnsweredOnceAndListedWithSevenKeys) {
  // All three receivers stay in scope to the end, since each is answered at a different point
  // below.
  auto q1 = question("i1");
  auto q2 = question("i2");
  auto q3 = question("i3");
  auto listed = nlohmann::json::parse(h_.get("/api/v1/conversations/c1/interactions").body);
  ASSERT_EQ(listed.size(), 3u);
  std::map<std::string, nlohmann::json> by_id;
  for (auto& e : listed) by_id[e.at("interactionId")] = e;
  EXPECT_EQ(by_id["i1"].dump(),
            R"({"conversationId":"c1","interactionId":"i1","kind":"askUserQuestion","payload":{"questions":["which?"]},)"
            R"("runId":"r1","toolCallId":"call-i1","toolName":"AskUserQuestion"})");

  auto empty_body = post("/api/v1/conversations/c1/interactions/i1/submit", "{}");
  EXPECT_EQ(empty_body.head.status, 422) << "value is required";
  // Null is a legitimate value: the key has to be present, whatever it holds. That this succeeds
  // also shows the 422 before it left i1 pending.
  auto submitted = post("/api/v1/conversations/c1/interactions/i1/submit", R"({"value":null})");
  EXPECT_EQ(submitted.body, "null");
  auto a1 = h_.server().run(q1.receive());
  ASSERT_TRUE(a1);
  EXPECT_EQ(*a1, runtime::run::InteractionAnswer(runtime::run::interaction_answer::Submit{nullptr}));
  auto twice = post("/api/v1/conversations/c1/interactions/i1/submit", R"({"value":1})");
  EXPECT_EQ(twice.body, R"({"error":"待处理的用户交互不存在或不属于该对话"})");

  // A blank message falls back to the default text, as with permission requests.
  ASSERT_EQ(post("/api/v1/conversations/c1/interactions/i2/cancel", R"({"message":"   "})").body, "null");
  auto a2 = h_.server().run(q2.receive());
  EXPECT_EQ(*a2, runtime::run::InteractionAnswer(runtime::run::interaction_answer::Cancel{"User cancelled."}));
  h_.add_live_session("c2");
  auto elsewhere = post("/api/v1/conversations/c2/interactions/i3/cancel", "{}");
  EXPECT_EQ(elsewhere.body, R"({"error":"待处理的用户交互不存在或不属于该对话"})");
  // i3 survived the attempt through c2, and the blank segment now finds it in c1; " later " is
  // delivered trimmed.
  ASSERT_EQ(post("/api/v1/conversations/%20/interactions/i3/cancel", R"({"message":" later "})").body, "null");
  auto a3 = h_.server().run(q3.receive());
  EXPECT_EQ(*a3, runtime::run::InteractionAnswer(runtime::run::interaction_answer::Cancel{"later"}));
  EXPECT_EQ(post("/api/v1/conversations/%20/interactions/i3/cancel", "{}").body,
            R"({"error":"待处理的用户交互不存在或已过期"})");
  // One submit and two cancels have emptied the list, so either kind of answer removes its entry.
  EXPECT_EQ(h_.get("/api/v1/conversations/c1/interactions").body, "[]");
}

}  // namespace
}  // namespace tarvo::web_api::runs_test
