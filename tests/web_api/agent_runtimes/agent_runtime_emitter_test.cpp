/*
 * Checks which run id an emitted event carries and who receives it. Each test emits over the state
 * of a served API and reads the event back as a socket frame or from channels set in the
 * subscriber maps. The active runs and those maps sit in the agent slots of that state, so a test
 * fills them before it emits. Frames come in the order of the events, so one left unread would be
 * taken for the answer to the next event.
 */
#include "web_api/agent_runtimes/agent_runtime_emitter.h"

#include <gtest/gtest.h>

#include "common/async/block_on.h"
#include "common/async/channel.h"
#include "connector/im/dingtalk/platform_id.h"
#include "connector/im/telegram/platform_id.h"
#include "connector/im/wechat/platform_id.h"
#include "connector/im/whatsapp/platform_id.h"
#include "web_api/agent_runtimes/agent_slots.h"
#include "web_api/web_server_fixture.h"

namespace tarvo::web_api {
namespace {

using test::TestWebServer;

// The emitter over the state of a served API, read back through a browser event socket.
class AgentRuntimeEmitter : public ::testing::Test {
 protected:
  // The socket is connected before the emitter is made, so no event can go out while nobody
  // listens.
  void SetUp() override {
    net::WsConnectOptions o;
    auto ws = server_.ws_connect(o);
    ASSERT_TRUE(ws) << ws.error().full_text();
    ws_.emplace(std::move(*ws));
    emitter_ = make_agent_runtime_emitter(*server_.api());
  }
  // A failed read is reported and gives a null value, so the caller's comparison fails as well
  // instead of a missing message being used.
  nlohmann::json next_frame() {
    auto m = server_.run(ws_->read());
    EXPECT_TRUE(m) << m.error().full_text();
    return m ? nlohmann::json::parse(m->data) : nlohmann::json();
  }
  // The write guard ends with this helper. If it lived on, the emitter would find the runs locked
  // and leave the run id out.
  void set_active_run(const std::string& conversation, const std::string& run) {
    auto guard = agent_slots(*server_.api()).active_runs->lock.try_write();
    ASSERT_TRUE(guard);
    agent_slots(*server_.api()).active_runs->runs[conversation] = run;
  }

  TestWebServer server_;
  std::optional<net::WsClient> ws_;
  std::shared_ptr<web_api::AgentRuntimeEmitter> emitter_;
};

TEST_F(AgentRuntimeEmitter, RunIdTable) {
  set_active_run("c1", "run-active");
  struct Row {
    const char* name;
    const char* payload;
    const char* delivered;
  };
  // The run is looked up by a conversationId that is a string. c1 has an active run, so "old"
  // becomes "run-active"; c2 has none, so its "own" stays.
  const Row rows[] = {
      {"no conversation", R"({"sessionId":"c1","x":1})", R"({"sessionId":"c1","x":1})"},
      {"active run added", R"({"conversationId":"c1"})", R"({"conversationId":"c1","runId":"run-active"})"},
      {"active run replaces", R"({"conversationId":"c1","runId":"old"})",
       R"({"conversationId":"c1","runId":"run-active"})"},
      {"own run kept", R"({"conversationId":"c2","runId":"own"})",
       R"({"conversationId":"c2","runId":"own"})"},
      {"id not a string", R"({"conversationId":7})", R"({"conversationId":7})"},
      {"not an object", R"(["conversationId","c1"])", R"(["conversationId","c1"])"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    (*emitter_)("turn:stage", nlohmann::json::parse(row.payload));
    auto frame = next_frame();
    EXPECT_EQ(frame["type"], "turn:stage");
    EXPECT_EQ(frame["payload"], nlohmann::json::parse(row.delivered));
  }
}

TEST_F(AgentRuntimeEmitter, WriterHoldingTheRunsMeansNoRunIdAndNoWait) {
  set_active_run("c1", "run-active");
  {
    // The guard is held by the thread that emits, so an emitter that waited for the lock would
    // hang here. The event must go out at once, only without a runId.
    auto writer = agent_slots(*server_.api()).active_runs->lock.try_write();
    ASSERT_TRUE(writer);
    (*emitter_)("streaming:delta", {{"conversationId", "c1"}, {"text", "a"}});
  }
  EXPECT_EQ(next_frame()["payload"], (nlohmann::json{{"conversationId", "c1"}, {"text", "a"}}));
  (*emitter_)("streaming:delta", {{"conversationId", "c1"}, {"text", "b"}});
  EXPECT_EQ(next_frame()["payload"]["runId"], "run-active");
}

TEST_F(AgentRuntimeEmitter, EveryFollowingChannelGetsItsOwnCopy) {
  set_active_run("c1", "r1");
  auto& channels = agent_slots(*server_.api()).channel_subscribers;
  auto [tx0, rx0] = async::make_unbounded_channel<HostEvent>();
  auto [tx3, rx3] = async::make_unbounded_channel<HostEvent>();
  auto [tx5, rx5] = async::make_unbounded_channel<HostEvent>();
  channels.at(connector::im::dingtalk::kDingtalkPlatform)->set("c1", tx0);
  channels.at(connector::im::wechat::kWechatPlatform)->set("c1", tx3);
  // This follower is on c2, so an event for c1 is not meant for it.
  channels.at(connector::im::whatsapp::kWhatsappPlatform)->set("c2", tx5);
  channels.at(connector::im::telegram::kTelegramPlatform)->set("c1", tx5);
  channels.at(connector::im::telegram::kTelegramPlatform)->poison();  // a poisoned map reads as empty
  {
    auto closed = std::move(rx5);  // a follower that went away: its copy is dropped
  }

  (*emitter_)("message:persisted", {{"conversationId", "c1"}});
  (*emitter_)("job:updated", {{"jobId", "j"}});
  const nlohmann::json expected = {{"conversationId", "c1"}, {"runId", "r1"}};
  for (auto* rx : {&rx0, &rx3}) {
    // try_receive does not wait, so the copy has to be in the channel by the time the emitter
    // returns.
    auto got = rx->try_receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->name, "message:persisted");
    EXPECT_EQ(got->payload, expected);
    EXPECT_FALSE(rx->try_receive());  // the event without a conversation reached no channel
  }
  // The browser socket gets both events, in order, also the one that names no conversation.
  EXPECT_EQ(next_frame()["payload"], expected);
  EXPECT_EQ(next_frame()["type"], "job:updated");
}

}  // namespace
}  // namespace tarvo::web_api
