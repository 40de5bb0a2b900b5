// One account's conversations and runs never reach a page once another account (or nobody) is signed in:
// the run goes on after its account signs out, the page stays open for the next one.
#include <gtest/gtest.h>

#include "common/async/task.h"
#include "storage/current_user_storage.h"
#include "support/test_home.h"
#include "web_api/api_core.h"
#include "web_api/http/browser_event_socket.h"
#include "web_api/http/event_owners.h"
#include "web_api/web_server_fixture.h"

namespace tarvo::web_api {
namespace {

using test::TestServerOptions;
using test::TestWebServer;

// The server in-process over a state with a user storage of its own, which the tests sign in and out.
TestServerOptions with_user_storage(const std::filesystem::path& data, std::shared_ptr<WebApiState>& built) {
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

class EventSocketSessionFilter : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ws = server_.ws_connect(options());
    ASSERT_TRUE(ws) << ws.error().full_text();
    socket_.emplace(std::move(*ws));
  }
  static net::WsConnectOptions options() {
    net::WsConnectOptions o;
    o.subprotocols = {"tarvo-web-v1"};
    return o;
  }
  storage::CurrentUserStorage& users() { return *core(*api_).user_storage; }
  HostEventSender& events() { return core(*api_).host_events; }
  void send(const std::string& name, nlohmann::json payload) {
    ASSERT_TRUE(events().send({name, std::move(payload)}));
  }
  // The frames that reach `ws` before a marker every page sees: their delta, conversation or name.
  std::vector<std::string> received(net::WsClient& ws) {
    const std::string marker = "marker-" + std::to_string(++markers_);
    EXPECT_TRUE(events().send({"network:status", {{"marker", marker}}}));
    std::vector<std::string> out;
    for (;;) {
      auto m = server_.run(ws.read());
      if (!m) {
        ADD_FAILURE() << m.error().full_text();
        return out;
      }
      const auto frame = nlohmann::json::parse(m->data);
      const auto& payload = frame.at("payload");
      if (payload.value("marker", "") == marker) return out;
      if (payload.contains("marker")) continue;  // another socket's read
      // A socket that opens while an answer streams may get the text so far in one resume frame instead of
      // its deltas, whichever its forwarder starts before: the text is what the page is shown either way.
      if (frame.at("type") == "streaming:resume") {
        out.push_back(payload.value("text", ""));
        continue;
      }
      out.push_back(payload.contains("delta") ? payload.value("delta", "") : frame.at("type").get<std::string>());
    }
  }
  std::vector<std::string> received() { return received(*socket_); }

  tarvo::testing::TempDir data_;
  std::shared_ptr<WebApiState> api_;
  TestWebServer server_{with_user_storage(data_.path(), api_)};
  std::optional<net::WsClient> socket_;
  int markers_ = 0;
};

TEST_F(EventSocketSessionFilter, AnAccountsRunStaysOffThePageOnceItSignedOut) {
  ASSERT_TRUE(users().activate(1, 101));
  // Alice's answer starts: the run's first events mark the conversation and the run as hers.
  send("turn:stage", {{"conversationId", "conv-a"}, {"runId", "run-a"}, {"stage", "thinking"}});
  send("streaming:delta", {{"sessionId", "conv-a"}, {"runId", "run-a"}, {"delta", "alice-1"}});
  EXPECT_EQ(received(), (std::vector<std::string>{"turn:stage", "alice-1"}));

  struct Step {
    const char* what;
    std::function<void()> act;
    std::vector<std::string> expected;
  };
  const Step steps[] = {
      {"signed out: her run goes on, none of it reaches the sign-in page",
       [&] {
         users().deactivate();
         send("streaming:delta", {{"sessionId", "conv-a"}, {"runId", "run-a"}, {"delta", "alice-2"}});
         send("message:updated", {{"conversationId", "conv-a"}, {"runId", "run-a"}, {"role", "assistant"}});
         send("auth:expired", {{"message", "m"}});
       },
       {"auth:expired"}},
      {"bob signs in: alice's frames, by conversation, by run alone or by both, stay off; his own come",
       [&] {
         ASSERT_TRUE(users().activate(1, 202));
         send("streaming:delta", {{"sessionId", "conv-a"}, {"runId", "run-a"}, {"delta", "alice-3"}});
         send("tool:progress", {{"runId", "run-a"}});
         send("turn:completed", {{"conversationId", "conv-a"}, {"outcome", "Failed"}});
         send("streaming:delta", {{"sessionId", "conv-b"}, {"runId", "run-b"}, {"delta", "bob-1"}});
       },
       {"bob-1"}},
      {"a new run in alice's conversation is still hers",
       [&] { send("streaming:delta", {{"sessionId", "conv-a"}, {"runId", "run-a2"}, {"delta", "alice-4"}}); },
       {}},
      {"alice back: her conversation reaches her page again, bob's does not",
       [&] {
         ASSERT_TRUE(users().activate(1, 101));
         send("streaming:delta", {{"sessionId", "conv-a"}, {"runId", "run-a"}, {"delta", "alice-5"}});
         send("streaming:delta", {{"sessionId", "conv-b"}, {"runId", "run-b"}, {"delta", "bob-2"}});
         send("mcp:status", {{"name", "files"}});
       },
       {"alice-5", "mcp:status"}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.act();
    EXPECT_EQ(received(), step.expected);
  }
}

TEST_F(EventSocketSessionFilter, ASocketOpenedForTheNextAccountGetsNothingOfThePrevious) {
  ASSERT_TRUE(users().activate(1, 101));
  send("streaming:delta", {{"sessionId", "conv-a"}, {"runId", "run-a"}, {"delta", "alice-1"}});
  EXPECT_EQ(received(), (std::vector<std::string>{"alice-1"}));
  users().deactivate();
  ASSERT_TRUE(users().activate(1, 202));
  // The second account's page reloads: a socket of its own, and the first account's run still streaming.
  auto fresh = server_.ws_connect(options());
  ASSERT_TRUE(fresh) << fresh.error().full_text();
  for (int i = 0; i < 20; ++i)
    send("streaming:delta", {{"sessionId", "conv-a"}, {"runId", "run-a"}, {"delta", "alice-more"}});
  send("streaming:delta", {{"sessionId", "conv-b"}, {"runId", "run-b"}, {"delta", "bob-1"}});
  EXPECT_EQ(received(*fresh), (std::vector<std::string>{"bob-1"}));
  EXPECT_EQ(received(), (std::vector<std::string>{"bob-1"}));
}

TEST_F(EventSocketSessionFilter, EventsAreMarkedWithTheAccountTheirConversationOrRunBelongsTo) {
  EventOwners owners;
  std::string account = "t_1__u_1";
  HostEvent before_any{"streaming:delta", {{"sessionId", "c0"}}};
  owners.stamp(before_any);
  EXPECT_FALSE(before_any.owner) << "nothing is marked before the account is known";
  owners.set_account([&] { return account; });
  struct Case {
    const char* account;
    const char* payload;
    std::optional<std::string> owner;
    bool reaches;  // a page of the account signed in at the time
  };
  const Case cases[] = {
      {"t_1__u_1", R"({"sessionId":"c1","runId":"r1"})", "t_1__u_1", true},
      {"t_1__u_2", R"({"sessionId":"c1"})", "t_1__u_1", false},
      {"t_1__u_2", R"({"runId":"r1"})", "t_1__u_1", false},
      {"t_1__u_2", R"({"conversationId":"c1","runId":"r9"})", "t_1__u_1", false},
      {"t_1__u_2", R"({"runId":"r9"})", "t_1__u_1", false},
      {"t_1__u_2", R"({"sessionId":null,"conversationId":"c1"})", "t_1__u_1", false},
      {"t_1__u_2", R"({"sessionId":"c2"})", "t_1__u_2", true},
      {"", R"({"sessionId":"c3"})", "", true},
      {"t_1__u_2", R"({"sessionId":"c3"})", "t_1__u_2", true},
      {"t_1__u_2", R"({"message":"m"})", std::nullopt, true},
      {"t_1__u_2", R"({"sessionId":7})", std::nullopt, true},
      {"t_1__u_2", R"("text")", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.account) + " " + c.payload);
    account = c.account;
    HostEvent event{"x:y", nlohmann::json::parse(c.payload)};
    owners.stamp(event);
    EXPECT_EQ(event.owner, c.owner);
    EXPECT_EQ(owners.reaches_current(event), c.reaches);
  }
  account = "t_1__u_3";
  HostEvent other{"x:y", {{"sessionId", "c1"}}};
  owners.stamp(other);
  EXPECT_FALSE(owners.reaches_current(other));
  account = "t_1__u_1";
  EXPECT_TRUE(owners.reaches_current(other));
  account = "";
  EXPECT_FALSE(owners.reaches_current(other));
}

}  // namespace
}  // namespace tarvo::web_api
