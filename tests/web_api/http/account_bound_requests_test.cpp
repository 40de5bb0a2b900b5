// A page acts only for the account it shows: a request or an event socket that names another account than
// the one signed in is refused (the page then reloads), a socket closes once its account is no longer
// signed in, and the run routes answer only for the signed-in account's own conversations.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/async/task.h"
#include "net/ws_client.h"
#include "storage/current_user_storage.h"
#include "support/test_home.h"
#include "web_api/api_core.h"
#include "web_api/http/api_error.h"
#include "web_api/http/browser_event_socket.h"
#include "web_api/http/stream_texts.h"
#include "web_api/runs/run_book.h"
#include "web_api/runs/run_slots.h"
#include "web_api/web_server_fixture.h"

namespace tarvo::web_api {
namespace {

using test::TestServerOptions;
using test::TestWebServer;

constexpr const char* kAliceAccount = "t_1__u_101";
constexpr const char* kBobAccount = "t_1__u_202";

TestServerOptions accounts_state_options(const std::filesystem::path& data, std::shared_ptr<WebApiState>& built) {
  TestServerOptions options;
  options.hooks.bootstrap = [data, &built](std::shared_ptr<SavePathGrants>,
                                           HostEventSender events) -> async::Task<Result<std::shared_ptr<WebApiState>>> {
    WebApiBootstrap boot;
    boot.data_home = data;
    auto api = make_web_api_state(std::move(boot), std::move(events));
    core(*api).data_home = std::make_shared<const std::filesystem::path>(data);
    core(*api).user_storage = std::make_shared<storage::CurrentUserStorage>(data);
    built = api;
    co_return api;
  };
  return options;
}

class AccountBoundRequests : public ::testing::Test {
 protected:
  storage::CurrentUserStorage& users() { return *core(*api_).user_storage; }
  void sign_in(std::int64_t user) { ASSERT_TRUE(users().activate(1, user)); }
  // A conversation on file in the signed-in account's folder.
  void own_conversation(const std::string& id) {
    auto paths = users().paths();
    ASSERT_TRUE(paths);
    const auto dir = paths->user_root / "conversations" / id;
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "conv.json") << R"({"id":")" << id << R"("})";
  }
  void running(const std::string& conversation, const std::string& run) {
    auto& book = *run_slots(*api_).run_book;
    book.busy.insert(conversation);
    book.current[conversation] = run;
    RunRecord record;
    record.run_id = run;
    record.conversation_id = conversation;
    record.status = RunStatus::Running;
    book.records[run] = record;
  }
  static net::WsConnectOptions socket_options() {
    net::WsConnectOptions o;
    o.subprotocols = {"tarvo-web-v1"};
    return o;
  }
  // The frames' deltas or types a socket gets until it closes or a marker every page sees arrives, and the
  // close code when it closed.
  struct Heard {
    std::vector<std::string> frames;
    std::optional<std::uint16_t> closed;
  };
  Heard hear(net::WsClient& ws, bool marker = true) {
    const std::string mark = "marker-" + std::to_string(++markers_);
    if (marker) (void)core(*api_).host_events.send({"network:status", {{"marker", mark}}});
    Heard out;
    for (;;) {
      auto m = server_.run(ws.read());
      if (!m) return out;
      if (m->kind == net::WsMessageKind::close) {
        out.closed = m->close_code;
        return out;
      }
      if (m->kind != net::WsMessageKind::text) continue;
      const auto frame = nlohmann::json::parse(m->data);
      const auto& payload = frame.at("payload");
      if (payload.value("marker", "") == mark) return out;
      if (payload.contains("delta")) out.frames.push_back(payload.value("delta", ""));
      else if (frame.at("type") == kStreamResumeEvent) out.frames.push_back("resume:" + payload.value("text", ""));
      else out.frames.push_back(frame.at("type").get<std::string>());
    }
  }
  void send(const std::string& name, nlohmann::json payload) {
    ASSERT_TRUE(core(*api_).host_events.send({name, std::move(payload)}));
  }

  tarvo::testing::TempDir data_;
  std::shared_ptr<WebApiState> api_;
  TestWebServer server_{accounts_state_options(data_.path(), api_)};
  int markers_ = 0;
};

TEST_F(AccountBoundRequests, ARequestNamingAnotherAccountThanTheSignedInOneIsRefused) {
  struct Case {
    const char* what;
    std::optional<std::int64_t> signed_in;
    std::optional<std::string> named;
    bool refused;
  };
  const Case cases[] = {
      {"the page of the account signed in", 101, kAliceAccount, false},
      {"a page left on alice after bob signed in", 202, kAliceAccount, true},
      {"a page left on alice after she signed out", std::nullopt, kAliceAccount, true},
      {"the sign-in page while nobody is signed in", std::nullopt, "none", false},
      {"a sign-in page left open after alice signed in elsewhere", 101, "none", true},
      {"a client that names no account", 202, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    users().deactivate();
    if (c.signed_in) sign_in(*c.signed_in);
    std::vector<std::pair<std::string, std::string>> headers;
    if (c.named) headers.emplace_back(std::string(kAccountHeader), *c.named);
    auto read = server_.get("/api/v1/runs/active", headers);
    auto sent = server_.post_json("/api/v1/conversations/conv-x/runs", R"({"content":"hi"})", headers);
    for (const auto* answer : {&read, &sent}) {
      if (c.refused) {
        EXPECT_EQ(answer->status(), 409);
        const auto body = nlohmann::json::parse(answer->body);
        EXPECT_EQ(body.value("code", ""), kAccountChangedCode);
        EXPECT_EQ(body.value("error", ""), kAccountChangedText);
      } else {
        EXPECT_NE(answer->status(), 409) << answer->body;
      }
    }
  }
  // Nothing a refused send asked for was put on file for bob.
  sign_in(202);
  EXPECT_FALSE(std::filesystem::exists(users().paths()->user_root / "conversations" / "conv-x"));
}

TEST_F(AccountBoundRequests, ASocketCarriesOnlyItsAccountAndClosesOnceAnotherIsSignedIn) {
  sign_in(101);
  auto alice = server_.ws_connect(socket_options(), std::string("/api/events?account=") + kAliceAccount);
  ASSERT_TRUE(alice) << alice.error().full_text();
  // Once a marker came through, the socket forwards: what it resumes was taken before it.
  EXPECT_EQ(hear(*alice).frames, std::vector<std::string>{});
  send("streaming:delta", {{"sessionId", "conv-a"}, {"runId", "run-a"}, {"delta", "alice-1"}});
  EXPECT_EQ(hear(*alice).frames, (std::vector<std::string>{"alice-1"}));

  // Alice signs out in another tab and bob signs in: her page's socket hears none of bob's and closes.
  users().deactivate();
  sign_in(202);
  send("streaming:delta", {{"sessionId", "conv-b"}, {"runId", "run-b"}, {"delta", "bob-1"}});
  const Heard after = hear(*alice, false);
  EXPECT_EQ(after.frames, std::vector<std::string>{});
  EXPECT_EQ(after.closed, kAccountChangedCloseCode);

  // Her page reconnects still naming her: closed at once. Bob's own page gets his frames (his answer so far
  // first), not hers.
  auto again = server_.ws_connect(socket_options(), std::string("/api/events?account=") + kAliceAccount);
  ASSERT_TRUE(again) << again.error().full_text();
  EXPECT_EQ(hear(*again, false).closed, kAccountChangedCloseCode);
  auto bob = server_.ws_connect(socket_options(), std::string("/api/events?account=") + kBobAccount);
  ASSERT_TRUE(bob) << bob.error().full_text();
  EXPECT_EQ(hear(*bob).frames, std::vector<std::string>{"resume:bob-1"});
  send("streaming:delta", {{"sessionId", "conv-a"}, {"runId", "run-a"}, {"delta", "alice-2"}});
  send("streaming:delta", {{"sessionId", "conv-b"}, {"runId", "run-b"}, {"delta", "bob-2"}});
  EXPECT_EQ(hear(*bob).frames, std::vector<std::string>{"bob-2"});

  // A notice for every page still reaches a page before its socket closes (the sign-in then shows it).
  auto bobs_second = server_.ws_connect(socket_options(), std::string("/api/events?account=") + kBobAccount);
  ASSERT_TRUE(bobs_second) << bobs_second.error().full_text();
  EXPECT_EQ(hear(*bobs_second).frames, std::vector<std::string>{"resume:bob-1bob-2"});
  users().deactivate();
  send("auth:expired", {{"message", "登录已过期，请重新登录"}});
  const Heard expired = hear(*bobs_second, false);
  EXPECT_EQ(expired.frames, (std::vector<std::string>{"auth:expired"}));
  EXPECT_EQ(expired.closed, kAccountChangedCloseCode);
}

TEST_F(AccountBoundRequests, TheRunRoutesAnswerOnlyForTheSignedInAccountsOwnRuns) {
  sign_in(101);
  own_conversation("conv-a");
  running("conv-a", "run-a");
  users().deactivate();
  sign_in(202);
  own_conversation("conv-b");
  running("conv-b", "run-b");

  auto active = server_.get("/api/v1/runs/active");
  ASSERT_EQ(active.status(), 200);
  EXPECT_EQ(nlohmann::json::parse(active.body), nlohmann::json::array({"conv-b"}));

  const auto unknown = server_.get("/api/v1/runs/run-none");
  struct Case {
    const char* what;
    std::function<net::HttpResponse()> ask;
    bool served;
  };
  const Case cases[] = {
      {"bob's own run", [&] { return server_.get("/api/v1/runs/run-b"); }, true},
      {"alice's run by its id", [&] { return server_.get("/api/v1/runs/run-a"); }, false},
      {"alice's run cancelled by its id",
       [&] { return server_.post_json("/api/v1/runs/run-a/cancel", "{}"); }, false},
      {"alice's current run cancelled by her conversation",
       [&] { return server_.post_json("/api/v1/conversations/conv-a/runs/cancel-current", "{}"); },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto answer = c.ask();
    if (c.served) {
      EXPECT_EQ(answer.status(), 200) << answer.body;
      EXPECT_EQ(nlohmann::json::parse(answer.body).value("runId", ""), "run-b");
    } else {
      EXPECT_EQ(answer.status(), unknown.status()) << answer.body;
      EXPECT_EQ(answer.body.find("run-a"), std::string::npos) << answer.body;
    }
  }
  // Alice's run is untouched by bob's requests.
  EXPECT_EQ(run_slots(*api_).run_book->records.at("run-a").status, RunStatus::Running);
}

TEST_F(AccountBoundRequests, AnotherAccountsConversationGetsNothingKeptInTheSignedInOnesFolder) {
  sign_in(101);
  own_conversation("conv-a");
  users().deactivate();
  sign_in(202);
  // What a late task of alice's keeps (her queue) finds no folder in bob's; his own new one is made.
  storage::ConversationDirResolver resolver(data_.path(), core(*api_).user_storage);
  EXPECT_FALSE(resolver.ensure_conversation_dir("conv-a"));
  EXPECT_FALSE(std::filesystem::exists(users().paths()->user_root / "conversations" / "conv-a"));
  EXPECT_TRUE(resolver.ensure_conversation_dir("conv-new"));
  EXPECT_FALSE(is_signed_in_accounts_conversation(*api_, "conv-a"));
  EXPECT_TRUE(is_signed_in_accounts_conversation(*api_, "conv-new"));
  // Signed out, nobody owns alice's; back in, she does.
  users().deactivate();
  EXPECT_FALSE(is_signed_in_accounts_conversation(*api_, "conv-a"));
  sign_in(101);
  EXPECT_TRUE(is_signed_in_accounts_conversation(*api_, "conv-a"));
  EXPECT_TRUE(resolver.ensure_conversation_dir("conv-a"));
}

// The same account signing in again mid-answer: its new socket gets the answer so far first, then the rest,
// with nothing twice and nothing missing; a step stored or retried starts afresh; another account's
// answer is not resumed for it.
TEST_F(AccountBoundRequests, ASocketOpenedMidAnswerGetsTheWholeAnswerSoFarThenTheRest) {
  sign_in(101);
  const std::string alice = std::string("/api/events?account=") + kAliceAccount;
  // Every frame a socket hears until the marker, as "type:text" (a resume's text, a delta's delta).
  auto heard = [&](net::WsClient& ws) {
    const std::string mark = "marker-" + std::to_string(++markers_);
    (void)core(*api_).host_events.send({"network:status", {{"marker", mark}}});
    std::vector<std::string> out;
    for (;;) {
      auto m = server_.run(ws.read());
      if (!m || m->kind == net::WsMessageKind::close) return out;
      if (m->kind != net::WsMessageKind::text) continue;
      const auto frame = nlohmann::json::parse(m->data);
      const auto& payload = frame.at("payload");
      if (payload.value("marker", "") == mark) return out;
      const std::string type = frame.at("type");
      std::string body = payload.value("delta", payload.value("text", ""));
      if (payload.contains("missing")) body += "|missing=" + payload.at("missing").dump();
      out.push_back(type + ":" + frame.value("runId", "") + ":" + body);
    }
  };
  // Sent whether or not a socket listens: what streams while no page is there is kept all the same.
  auto delta = [&](const std::string& run, const std::string& text) {
    (void)core(*api_).host_events.send(
        {"streaming:delta", {{"conversationId", "conv-" + run}, {"runId", run}, {"delta", text}}});
  };
  delta("run-a", "第一句。");
  delta("run-a", "第二句。");
  auto first = server_.ws_connect(socket_options(), alice);
  ASSERT_TRUE(first) << first.error().full_text();
  EXPECT_EQ(heard(*first), (std::vector<std::string>{"streaming:resume:run-a:第一句。第二句。"}));
  delta("run-a", "第三句。");
  EXPECT_EQ(heard(*first), (std::vector<std::string>{"streaming:delta:run-a:第三句。"}));

  // She signs out mid-answer (her socket closes) and back in: the new socket starts from the beginning.
  users().deactivate();
  delta("run-a", "第四句。");
  sign_in(101);
  auto again = server_.ws_connect(socket_options(), alice);
  ASSERT_TRUE(again) << again.error().full_text();
  EXPECT_EQ(heard(*again), (std::vector<std::string>{"streaming:resume:run-a:第一句。第二句。第三句。第四句。"}));
  delta("run-a", "第五句。");
  EXPECT_EQ(heard(*again), (std::vector<std::string>{"streaming:delta:run-a:第五句。"}));

  // A stored step, and a retry, start the next text afresh; an empty one is not resumed.
  (void)core(*api_).host_events.send(
      {"message:updated", {{"conversationId", "conv-run-a"}, {"runId", "run-a"}, {"role", "assistant"}, {"id", "m1"}}});
  delta("run-a", "工具之后。");
  (void)core(*api_).host_events.send(
      {"streaming:retry-reset", {{"conversationId", "conv-run-a"}, {"runId", "run-a"}, {"attempt", 1}}});
  (void)heard(*again);
  auto after_retry = server_.ws_connect(socket_options(), alice);
  ASSERT_TRUE(after_retry) << after_retry.error().full_text();
  EXPECT_EQ(heard(*after_retry), std::vector<std::string>{});
  delta("run-a", "重试。");
  auto after_step = server_.ws_connect(socket_options(), alice);
  ASSERT_TRUE(after_step) << after_step.error().full_text();
  EXPECT_EQ(heard(*after_step), (std::vector<std::string>{"streaming:resume:run-a:重试。"}));

  // Bob's page gets none of alice's answer; his own is resumed for him alone.
  users().deactivate();
  sign_in(202);
  delta("run-b", "bob 的回答");
  auto bob = server_.ws_connect(socket_options(), std::string("/api/events?account=") + kBobAccount);
  ASSERT_TRUE(bob) << bob.error().full_text();
  EXPECT_EQ(heard(*bob), (std::vector<std::string>{"streaming:resume:run-b:bob 的回答"}));

  // An answer that ended is not resumed.
  (void)core(*api_).host_events.send(
      {"turn:completed", {{"conversationId", "conv-run-b"}, {"runId", "run-b"}, {"outcome", "Success"}}});
  auto late = server_.ws_connect(socket_options(), std::string("/api/events?account=") + kBobAccount);
  ASSERT_TRUE(late) << late.error().full_text();
  EXPECT_EQ(heard(*late), std::vector<std::string>{});
}

// The frames sent between a socket's start and its resume: each is judged by the step and bytes it spans.
TEST_F(AccountBoundRequests, TheEventsAroundAResumeAreSentOnceInOrder) {
  StreamTexts texts;
  auto event = [&](const std::string& name, nlohmann::json payload) {
    payload["runId"] = "run-a";
    payload["conversationId"] = "conv-a";
    HostEvent e{name, std::move(payload)};
    texts.record(e);
    return e;
  };
  const HostEvent old_delta = event("streaming:delta", {{"delta", "旧的"}});
  const HostEvent stored = event("message:updated", {{"role", "assistant"}});
  const HostEvent held_delta = event("streaming:delta", {{"delta", "新的"}});
  const auto held = texts.held();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].text, "新的");
  const HostEvent next_delta = event("streaming:delta", {{"delta", "之后"}});
  const HostEvent tool_result = event("message:updated", {{"role", "tool"}});
  struct Case {
    const char* what;
    const HostEvent* event;
    ResumedStreams::Verdict verdict;
  };
  // In the order the socket receives them: what was sent before the resume was taken comes first.
  const Case cases[] = {
      {"a delta of the step before", &old_delta, ResumedStreams::Verdict::drop},
      {"that step stored: the resume goes again after it", &stored, ResumedStreams::Verdict::send_then_resume},
      {"a delta the resume holds", &held_delta, ResumedStreams::Verdict::drop},
      {"the first delta after it", &next_delta, ResumedStreams::Verdict::send},
      {"a message of no stream", &tool_result, ResumedStreams::Verdict::send},
  };
  ResumedStreams resumed(held);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(resumed.judge(*c.event), c.verdict);
  }

  // A step longer than what is kept is resumed by its beginning, saying how many characters are missing.
  StreamTexts big;
  HostEvent head{"streaming:delta", {{"runId", "run-b"}, {"delta", std::string(StreamTexts::kMaxStepBytes, 'x')}}};
  HostEvent tail{"streaming:delta", {{"runId", "run-b"}, {"delta", "多出三"}}};
  big.record(head);
  big.record(tail);
  const auto kept = big.held();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].text.size(), StreamTexts::kMaxStepBytes);
  EXPECT_EQ(kept[0].missing_chars, 3u);
  EXPECT_EQ(StreamTexts::resume_event(kept[0]).payload.at("missing"), 3);

  // Runs that never told their end do not pile up; texts too large together are counted, oldest first,
  // and the run streaming now keeps its own.
  StreamTexts many;
  const std::string piece(StreamTexts::kMaxStepBytes, 'y');
  for (int i = 0; i < 20; ++i) {
    HostEvent e{"streaming:delta", {{"runId", "big-" + std::to_string(i)}, {"delta", piece}}};
    many.record(e);
  }
  auto held_big = many.held();
  ASSERT_EQ(held_big.size(), 20u);
  EXPECT_TRUE(held_big.front().text.empty());
  EXPECT_EQ(held_big.front().missing_chars, StreamTexts::kMaxStepBytes);
  EXPECT_EQ(held_big.back().text, piece);
  held_big.clear();
  for (int i = 0; i < 5000; ++i) {
    HostEvent e{"streaming:delta", {{"runId", "run-" + std::to_string(i)}, {"delta", "字"}}};
    many.record(e);
  }
  const auto held_many = many.held();
  EXPECT_LE(held_many.size(), 4096u);
  EXPECT_EQ(held_many.back().run_id, "run-4999");
}

}  // namespace
}  // namespace tarvo::web_api
