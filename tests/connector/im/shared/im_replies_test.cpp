// The IM client's system proxy against tinyproxy, the permission reply judge against the loopback gateway,
// the scope check over real folders, and chat replies applied to a session's pending requests.
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/async/block_on.h"
#include "common/async/manual_clock.h"
#include "common/async/oneshot.h"
#include "common/async/runtime.h"
#include "common/async/task.h"
#include "connector/im/shared/im_proxy.h"
#include "connector/im/shared/pending_answer.h"
#include "connector/im/shared/permission_judge.h"
#include "im_test_support.h"
#include "llm/gateway.h"
#include "runtime/session/session_runtime.h"
#include "support/checked_runtime.h"
#include "support/cloud_fixture.h"
#include "support/http_test_server.h"
#include "support/loopback_program.h"
#include "support/test_home.h"
#include "support/tinyproxy.h"
#include "support/wait.h"

namespace tarvo::connector::im_test {
namespace {

using namespace tarvo::connector::im;
namespace im = tarvo::connector::im;

namespace fs = std::filesystem;
using nlohmann::json;

using ImReplies = RuntimeHomeTest;
// Without the runtime's threads, so the proxy variables can be set.
class ImHttpProxy : public tarvo::testing::FreshHomeTest {};
using PermissionReplyJudge = ImReplies;
using ImPendingAnswer = ImReplies;

TEST_F(ImHttpProxy, SettingsTripleRows) {
  using V = shared::SystemProxyValues;
  struct Case {
    const char* what;
    V values;
    std::optional<std::string> proxy;
  };
  // Apart from the "disabled" row, each refused row differs from the first in one value, so a
  // failure names the check that changed. The flag must be an integer equal to 1: neither 2 nor
  // the string "1" counts as enabled.
  const Case cases[] = {
      {"enabled IPv4", V{std::uint32_t{1}, "127.0.0.1:7890", std::nullopt}, "http://127.0.0.1:7890"},
      {"disabled", V{std::uint32_t{0}, "127.0.0.1:7890", "<local>"}, std::nullopt},
      {"enable 2", V{std::uint32_t{2}, "127.0.0.1:7890", std::nullopt}, std::nullopt},
      {"enable as a string", V{std::string("1"), "127.0.0.1:7890", std::nullopt}, std::nullopt},
      {"host name", V{std::uint32_t{1}, "proxy.local:8080", std::nullopt}, std::nullopt},
      {"per-protocol", V{std::uint32_t{1}, "http=127.0.0.1:1;https=127.0.0.1:2", std::nullopt}, std::nullopt},
      {"no port", V{std::uint32_t{1}, "127.0.0.1", std::nullopt}, std::nullopt},
      {"IPv6", V{std::uint32_t{1}, "[::1]:7890", std::nullopt}, "http://[::1]:7890"},
      {"no server", V{std::uint32_t{1}, std::nullopt, std::nullopt}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(shared::system_proxy_from_values(c.values), c.proxy) << c.what;
}

// Through the system's proxy when it is an HTTP proxy at an IP address, else direct; the HTTP library's
// own environment lookup never applies (its variables point at a dead port here, set before any thread).
TEST_F(ImHttpProxy, ClientGoesThroughAnHttpIpProxyAndDirectOtherwise) {
  // If the client did pick up these variables, its request would fail instead of quietly arriving
  // by another route. Locals are destroyed in reverse order, so the environment objects outlive
  // the server and the proxy declared below.
  test::ReservedPort dead;
  const std::string dead_port = std::to_string(dead.port());
  tarvo::testing::ScopedEnv http("http_proxy", "http://127.0.0.1:" + dead_port);
  // This one uses a host name on purpose. The last block of the test reads it as the platform's
  // setting and expects a direct client; an IP address here would turn that into a proxied one.
  tarvo::testing::ScopedEnv https_env("https_proxy", "http://localhost:" + dead_port);
  tarvo::testing::ScopedEnv none("no_proxy", std::nullopt);
  test::HttpTestServer server;
  server.route("GET", "/ping",
               [](const test::TestRequest&, test::TestExchange& x) { x.respond(200, "pong"); });
  test::TinyProxy proxy;
  ASSERT_TRUE(proxy.running()) << "tinyproxy did not start";
  // A client sends the absolute URL in the request line only when it talks to a proxy; a direct
  // request carries just "/ping". Finding this text in the proxy's log therefore shows which way
  // the request went.
  const std::string request_line = "GET http://127.0.0.1:" + std::to_string(server.port()) + "/ping";
  struct Case {
    const char* what;
    std::string https_proxy;
    bool through;
  };
  // The row that goes through the proxy must stay last. All rows share one proxy and look for the
  // same text in its log, so an earlier hit could still be there when a direct row is checked.
  const Case cases[] = {
      {"a host name", "http://localhost:" + std::to_string(proxy.port()), false},
      {"socks", "socks5://127.0.0.1:" + std::to_string(proxy.port()), false},
      {"an IP address", "http://127.0.0.1:" + std::to_string(proxy.port()), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    platform::SystemProxySettings settings;
    // Only the https entry is filled, yet the request below is plain http, so the third row also
    // shows that this entry sets the proxy for the whole client.
    settings.https_proxy = c.https_proxy;
    auto client = shared::build_im_http_client(std::chrono::seconds(10), "api.example.org", settings);
    ASSERT_TRUE(client) << client.error().full_text();
    EXPECT_EQ(client->options().proxy.mode,
              c.through ? net::ProxyConfig::Mode::explicit_ : net::ProxyConfig::Mode::none);
    auto answer = client->send(net::HttpRequest::get(server.url("/ping")));
    ASSERT_TRUE(answer) << answer.error().full_text();
    EXPECT_EQ(answer->body, "pong");
    // Checked in both directions: the line must be present for the proxied row and absent for the
    // direct ones. The "pong" body alone can't tell them apart, since the server answers either
    // way.
    EXPECT_EQ(proxy.log().find(request_line) != std::string::npos, c.through) << proxy.log();
  }
  // The platform's own settings (the environment here) with a host-name proxy: direct as well.
  {
    auto client = shared::build_im_http_client(std::chrono::seconds(10), "api.example.org");
    ASSERT_TRUE(client);
    EXPECT_EQ(client->options().proxy.mode, net::ProxyConfig::Mode::none);
  }
}

// The judge on the loopback gateway.
class JudgeHarness {
 public:
  JudgeHarness() : env_(cloud_.base_url()) {}
  // Every call builds a new judge with its own gateway. The clock is passed by reference, so a
  // caller's own clock has to outlive the judging.
  std::shared_ptr<shared::LlmPermissionJudge> judge(async::Clock& clock = async::system_clock()) {
    // The judge is given a function that produces the settings, not a settings value.
    auto settings = [] {
      auto s = storage::default_app_settings();
      s.primary_api_key = "sk-setting";
      return s;
    };
    return std::make_shared<shared::LlmPermissionJudge>(std::make_shared<llm::LlmGateway>(), settings, clock);
  }
  test::CloudFixture& cloud() { return cloud_; }

 private:
  // Must be declared before env_: members are initialised in declaration order, and the
  // constructor builds env_ from this fixture's base URL.
  test::CloudFixture cloud_;
  test::ScopedCloudEnv env_;
};

// A fixed write request in which only the user's reply varies. The fields are filled by position,
// so a change in the order of the struct's members has to be followed here.
shared::PermissionJudgeInput write_request(std::string reply) {
  return shared::PermissionJudgeInput{"",         "Write",         "写入 a.txt？", {}, "pathwrite:/w/a.txt",
                              "/w/a.txt", std::move(reply)};
}

// The content array is left empty, so the tool call is the only place the intent can come from.
std::string tool_answer(const json& arguments) {
  return json{
      {"content", json::array()},
      {"tool_calls",
       json::array({json{{"id", "t1"}, {"name", "PermissionReplyIntent"}, {"arguments", arguments}}})},
      {"stop_reason", "tool_use"}}
      .dump();
}
// The counterpart without a tool call: the judge has to find the intent in the text itself.
std::string text_answer(const std::string& text) {
  return json{{"content", json::array({json{{"type", "text"}, {"text", text}}})}, {"stop_reason", "end_turn"}}
      .dump();
}

TEST_F(PermissionReplyJudge, AnswersOfTheModelBecomeIntents) {
  JudgeHarness h;
  struct Case {
    const char* what;
    std::string answer;
    shared::PermissionReplyIntent intent;
  };
  // Matching is exact about case: "ALLOW_ONCE" and a "JSON" fence both end as Unclear. A missing
  // reason becomes "judge result", while a given one such as "r" is kept. A bare array is read by
  // position and needs five elements; with nulls after "clarify_pending" the standard clarify text
  // is used, and four elements count as no structure.
  const Case cases[] = {
      {"allow once", tool_answer({{"intent", "resolve_permission"}, {"decision", "allow_once"}}),
       shared::intent::Resolve{shared::PermissionReplyDecision::AllowOnce, std::nullopt, "judge result"}},
      {"capitals", tool_answer({{"intent", "resolve_permission"}, {"decision", "ALLOW_ONCE"}}),
       shared::intent::Unclear{shared::kJudgeNoStructureText}},
      {"json fence", text_answer("```json\n{\"intent\":\"new_turn\",\"reason\":\"r\"}\n```"),
       shared::intent::NewTurn{"r"}},
      {"JSON fence", text_answer("```JSON\n{\"intent\":\"new_turn\",\"reason\":\"r\"}\n```"),
       shared::intent::Unclear{shared::kJudgeNoStructureText}},
      {"five elements", text_answer(R"(["clarify_pending",null,null,null,null])"),
       shared::intent::ClarifyPending{shared::kJudgeClarifyText}},
      {"four elements", text_answer(R"(["unclear",null,null,null])"), shared::intent::Unclear{shared::kJudgeNoStructureText}},
      {"garbage", text_answer("sure, go ahead"), shared::intent::Unclear{shared::kJudgeNoStructureText}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    h.cloud().set_gateway_json_answer(c.answer);
    shared::PermissionReplyIntent got = run(shared::judge_permission_reply(h.judge(), write_request("好的")));
    EXPECT_EQ(got, c.intent) << shared::permission_intent_debug(got);
  }
  // The request: system text, the one tool, the compact sorted user message with the untrimmed reply.
  auto body = h.cloud().gateway_bodies().at(0);
  // Searching the dumped body keeps the check independent of where in the request the system text
  // and the tool sit.
  const std::string sent = body.dump();
  EXPECT_NE(sent.find("Return exactly one PermissionReplyIntent tool call. No prose."), std::string::npos)
      << sent;
  EXPECT_NE(sent.find("PermissionReplyIntent"), std::string::npos);
  // Compared as one exact string, so a renamed key, a different order or added whitespace fails.
  // An empty suggestion list is still sent as [], and the spaces around the reply survive.
  EXPECT_EQ(
      shared::permission_judge_user_message(write_request(" 好 ")),
      R"({"pending":{"askMessage":"写入 a.txt？","currentPathAuthScope":"pathwrite:/w/a.txt","kind":"permission",)"
      R"("requestedPath":"/w/a.txt","suggestions":[],"toolName":"Write"},"userReply":" 好 "})");
}

TEST_F(PermissionReplyJudge, AModelThatDoesNotAnswerIn30SecondsIsUnclear) {
  JudgeHarness h;
  // The gateway takes the request but sends no response head, so only the timeout can end the
  // call.
  h.cloud().set_gateway_mode(test::GatewayMode::StallBeforeHead);
  async::ManualClock clock;
  std::optional<shared::PermissionReplyIntent> got;
  // run blocks until the judge is done, so it gets its own thread and leaves this one free to move
  // the clock.
  std::thread judging([&] { got = run(shared::judge_permission_reply(h.judge(clock), write_request("行"))); });
  // Time moves only after the request has reached the gateway, so the timeout hits a call that is
  // under way.
  ASSERT_TRUE(h.cloud().wait_for_gateway_requests(1, tarvo::test::kWaitLimit));
  // Repeated because the request's arrival doesn't show that the timer is already set; a single
  // early advance could pass before it and leave the judge waiting.
  ASSERT_TRUE(tarvo::test::wait_until(
      [&] { return clock.advance(std::chrono::seconds(30)) > 0 || got.has_value(); }));
  judging.join();
  ASSERT_TRUE(got);
  // A timeout has its own text, different from the one for an answer that arrived but couldn't be
  // read.
  EXPECT_EQ(*got, shared::PermissionReplyIntent(shared::intent::Unclear{shared::kJudgeFailedText}));
}

TEST_F(PermissionReplyJudge, ScopeRowsOverRealFolders) {
  // Scopes are compared as text below, so the root is resolved first; a symbolic link in the
  // temporary path could otherwise make equal folders look different.
  const fs::path work = fs::canonical(root()) / "work";
  fs::create_directories(work / "proj");
  fs::create_directories(work / "other");
  // The temporary stream closes at the end of this statement, so the file is on disk before any
  // scope is checked.
  std::ofstream(work / "proj" / "a.txt") << "x";
  const std::string file = (work / "proj" / "a.txt").string();
  const std::string folder = (work / "proj").string();
  const std::optional<std::string> write_scope = "pathwrite:" + file;
  struct Case {
    const char* what;
    std::string scope;
    std::optional<std::string> path_auth_scope;
    std::optional<std::string> granted;
  };
  // A grant is the named folder with the request's own kind in front, and only if that folder
  // contains the requested file. For the name-prefix row, ".../work/pro" begins the text
  // ".../work/proj/a.txt" but is not one of its parent folders, so nothing is granted. Full-width
  // quotes and the closing full stop are stripped, and a folder that does not exist yet can still
  // be granted.
  const Case cases[] = {
      {"parent", folder, write_scope, "pathwrite:" + folder},
      {"with its kind", "pathwrite:" + folder, write_scope, "pathwrite:" + folder},
      {"full-width quotes", "\u201C" + folder + "\u201D\u3002", write_scope, "pathwrite:" + folder},
      {"another kind", "path:" + folder, write_scope, std::nullopt},
      {"sibling", (work / "other").string(), write_scope, std::nullopt},
      {"a folder still to come", (work / "proj" / "new").string(),
       "pathwrite:" + (work / "proj" / "new" / "b.txt").string(),
       "pathwrite:" + (work / "proj" / "new").string()},
      {"prefix of a name", folder.substr(0, folder.size() - 1), write_scope, std::nullopt},
      {"no path scope", folder, std::nullopt, std::nullopt},
      {"scope without a kind", folder, file, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<std::string> requested;
    EXPECT_EQ(shared::scope_covering_request(c.scope, c.path_auth_scope, requested), c.granted);
  }
  // A denial covers just the requested file, not its folder, and takes its kind from the request's
  // scope. Without a path there is no scope to deny.
  EXPECT_EQ(shared::deny_scope_for_request(file, write_scope), "pathwrite:" + file);
  EXPECT_EQ(shared::deny_scope_for_request(std::nullopt, write_scope), std::nullopt);
}

TEST_F(ImPendingAnswer, PermissionRequestsComeBeforeQuestionsAndJudgedDecisionsAreApplied) {
  auto session = std::make_shared<runtime::session::SessionRuntime>();
  runtime::permissions::PendingPermissionRequest request;
  request.tool_call_id = "call_1";
  // The request, the question and the replies all use conversation "c1", so one reply could match
  // either pending item and the order between them is really tested.
  request.conversation_id = "c1";
  request.tool_name = "Write";
  request.message = "写文件？";
  // The spaces are deliberate: the judge must be handed the path without them, which is checked
  // below.
  request.tool_call.input = json{{"file_path", " /w/a.txt "}};
  auto waiting = session->pending_permissions->insert_pending_permission_request(request);
  ASSERT_TRUE(waiting);
  runtime::run::InteractionRequest question{"q1",
                                       "c1",
                                       "r1",
                                       "t1",
                                       "AskUserQuestion",
                                       "askUserQuestion",
                                       json{{"questions", json::array({"颜色？"})}}};
  auto asked = session->interactions->register_pending_interaction(question);
  ASSERT_TRUE(asked);

  // The same judge is passed to all three calls, but its scripted decision matters only while the
  // permission request is pending.
  auto judge =
      std::make_shared<ScriptedJudge>(shared::intent::Resolve{shared::PermissionReplyDecision::AllowOnce, std::nullopt, "r"});
  auto outcome = run(shared::resolve_pending_reply(session, "c1", judge, " 可以 "));
  EXPECT_TRUE(outcome.consumed);
  EXPECT_FALSE(outcome.reply);
  ASSERT_EQ(judge->seen.size(), 1u);
  // The judge sees the reply exactly as typed; only the path taken from the tool's input is
  // trimmed.
  EXPECT_EQ(judge->seen[0].reply_text, " 可以 ");
  EXPECT_EQ(judge->seen[0].requested_path, "/w/a.txt");
  auto decision = run(waiting->receive());
  ASSERT_TRUE(decision);
  // std::get throws if the decision is another alternative, so this line also checks that it was
  // an approval. Allowing once must leave neither a remembered choice nor a path scope behind.
  const auto& approve = std::get<runtime::permissions::resolution::Approve>(*decision);
  EXPECT_FALSE(approve.remember);
  EXPECT_FALSE(approve.path_auth_scope);
  // One reply settles one item: the question must still be waiting after the permission is
  // decided.
  EXPECT_TRUE(session->interactions->has_pending_interaction("q1"));

  // With the request answered, the question takes the whole trimmed text.
  auto answered = run(shared::resolve_pending_reply(session, "c1", judge, "  蓝色\n 深一点 "));
  EXPECT_TRUE(answered.consumed);
  auto answer = run(asked->receive());
  ASSERT_TRUE(answer);
  const auto& submit = std::get<runtime::run::interaction_answer::Submit>(*answer);
  // With a single question the inner line break stays in the answer instead of splitting it. The
  // question was given as a plain string, so its text serves as the key under "answers".
  EXPECT_EQ(
      submit.value,
      (json{{"answers", {{"颜色？", "蓝色\n 深一点"}}},
            {"rawText", "蓝色\n 深一点"},
            {"annotations", {{"rawText", "蓝色\n 深一点"}, {"source", "im"}, {"answerMode", "freeText"}}}}));
  // Nothing is pending any more, so the text is not consumed and stays with the caller.
  EXPECT_FALSE(run(shared::resolve_pending_reply(session, "c1", judge, "hello")).consumed);
}

TEST_F(ImPendingAnswer, QuestionRepliesRows) {
  struct Case {
    const char* what;
    json payload;
    std::string text;
    std::optional<std::string> reply;
    json answers;
  };
  // The second id is blank, so its answer is filed under the question text "B?" instead.
  const json two = {{"questions", json::array({json{{"id", "q1"}, {"question", "A?"}},
                                               json{{"id", " "}, {"question", "B?"}}})}};
  // In the first row the empty line is skipped, "  B  " is trimmed to "B", and "C" is dropped
  // because there are only two questions. In the last row a blank string, a number and an object
  // without a question all fail to count as questions. The empty answers of the last two rows are
  // not compared.
  const Case cases[] = {
      {"lines", two, "A\n\n  B  \nC", std::nullopt, json{{"q1", "A"}, {"B?", "B"}}},
      {"blank", two, " \n\t", shared::kFillAnswersText, json()},
      {"no question", json{{"questions", json::array({" ", 3, json{{"x", 1}}})}}, "A", shared::kInvalidQuestionText,
       json()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new session for each row, because the rows that end in an error text leave "q" pending.
    auto session = std::make_shared<runtime::session::SessionRuntime>();
    auto asked = session->interactions->register_pending_interaction(
        runtime::run::InteractionRequest{"q", "c1", "r1", "t1", "AskUserQuestion", "askUserQuestion", c.payload});
    ASSERT_TRUE(asked);
    // The null judge shows that a reply to a question is handled without one.
    auto outcome = run(shared::resolve_pending_reply(session, "c1", nullptr, c.text));
    EXPECT_TRUE(outcome.consumed);
    EXPECT_EQ(outcome.reply, c.reply);
    // Receive only where an answer was submitted; in the other rows nothing has been sent, and run
    // would block on it.
    if (!c.reply) {
      auto answer = run(asked->receive());
      ASSERT_TRUE(answer);
      EXPECT_EQ(std::get<runtime::run::interaction_answer::Submit>(*answer).value.at("answers"), c.answers);
    } else {
      // The message is consumed but the question stays open, so the user can answer again.
      EXPECT_TRUE(session->interactions->has_pending_interaction("q"));
    }
  }
}

TEST_F(ImPendingAnswer, AlwaysOutsideTheRequestsFolderIsAnsweredAndNewTurnsCancel) {
  const fs::path work = fs::canonical(root()) / "w";
  // Both folders exist, so the first row is refused because "b" does not contain the request's
  // file, not because a folder is missing.
  fs::create_directories(work / "a");
  fs::create_directories(work / "b");
  struct Case {
    const char* what;
    shared::PermissionReplyIntent intent;
    bool consumed;
    std::optional<std::string> reply;
  };
  // Only the new turn is not consumed: the pending request is cancelled and the message is left to
  // the caller. The other two rows use up the message, answer with a text and keep the request
  // open.
  const Case cases[] = {
      {"sibling", shared::intent::Resolve{shared::PermissionReplyDecision::AllowAlways, (work / "b").string(), "r"}, true,
       shared::kScopeNotCoveringText},
      {"new turn", shared::intent::NewTurn{"topic"}, false, std::nullopt},
      {"unclear", shared::intent::Unclear{"再说一遍"}, true, "再说一遍"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto session = std::make_shared<runtime::session::SessionRuntime>();
    runtime::permissions::PendingPermissionRequest request;
    request.tool_call_id = "call_1";
    request.conversation_id = "c1";
    request.tool_name = "Write";
    request.path_auth_scope = "pathwrite:" + (work / "a" / "f.txt").string();
    request.tool_call.input = json{{"file_path", (work / "a" / "f.txt").string()}};
    auto waiting = session->pending_permissions->insert_pending_permission_request(request);
    ASSERT_TRUE(waiting);
    auto outcome = run(shared::resolve_pending_reply(session, "c1", std::make_shared<ScriptedJudge>(c.intent), "x"));
    EXPECT_EQ(outcome.consumed, c.consumed);
    EXPECT_EQ(outcome.reply, c.reply);
    const bool still = session->pending_permissions->has_pending_permission_request("call_1");
    // Holds for this table because its one Resolve is refused over its scope. A row whose decision
    // is accepted would settle the request and need a different expectation.
    EXPECT_EQ(still, std::holds_alternative<shared::intent::Resolve>(c.intent) ||
                         std::holds_alternative<shared::intent::Unclear>(c.intent));
    if (!still) {
      auto decision = run(waiting->receive());
      ASSERT_TRUE(decision);
      // The waiting side is told why it was cancelled: the fixed prefix followed by the intent's
      // reason, here "topic".
      EXPECT_EQ(std::get<runtime::permissions::resolution::Cancel>(*decision).message,
                std::string(shared::kImAbandonedPrefix) + "topic");
    }
  }
}

}  // namespace
}  // namespace tarvo::connector::im_test
