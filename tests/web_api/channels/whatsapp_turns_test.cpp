// WhatsApp chats into conversations and their turns: the session router's key, the inbound reference, the
// page's notice, one turn at a time per conversation, and the answer delivered once.
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/async/block_on.h"
#include "connector/im/shared/config_store.h"
#include "connector/im/shared/session_router.h"
#include "connector/im/whatsapp/connector.h"
#include "connector/im/whatsapp/events.h"
#include "support/im/recording_connector.h"
#include "support/im/wa_service_fixture.h"
#include "support/test_home.h"
#include "support/test_tls.h"
#include "support/wait.h"
#include "web_api/api_core.h"
#include "web_api/channels/channel_lifecycle.h"
#include "web_api/channels/channel_slots.h"
#include "web_api/channels/whatsapp_channel.h"
#include "web_api/channels/whatsapp_inbound.h"
#include "web_api/http/host_event_broadcast.h"
#include "web_api/runs/runs_fixture.h"

namespace tarvo::web_api::channels_test {
namespace {

using runs_test::RunsHarness;
namespace im = connector::im;
namespace wa = connector::im::whatsapp;

class WhatsappTurns : public tarvo::testing::FreshHomeTest {};
using WhatsappTurnRunner = WhatsappTurns;
using WhatsappRouting = WhatsappTurns;

void run_to_end(RunsHarness& h, async::Task<void> task) {
  (void)h.server().run([](async::Task<void> t) -> async::Task<bool> {
    co_await std::move(t);
    co_return true;
  }(std::move(task)));
}

WhatsappTurn turn_of(const std::string& conversation) {
  return WhatsappTurn{conversation, "15550001@s.whatsapp.net", "15550001@s.whatsapp.net", "Ann", "hello", {}};
}

void mark_streamed(const std::shared_ptr<WhatsappStreamedSessions>& streamed, const std::string& id) {
  auto guard = streamed->lock();
  ASSERT_TRUE(guard);
  (*guard)->insert(id);
}

TEST_F(WhatsappTurnRunner, OneTurnPerConversationAndTheAnswerOnce) {
  RunsHarness h;
  h.make_conversation("c1");
  auto connector = std::make_shared<tarvo::test::RecordingConnector>(runtime::ImPlatform::Whatsapp);
  auto streamed = std::make_shared<WhatsappStreamedSessions>();
  {
    std::lock_guard lock(h.turns().mutex);
    h.turns().results["c1"] = "the answer";
  }
  auto gate = h.turns().hold("c1");
  std::thread first([&] { run_to_end(h, run_whatsapp_turn(turn_of("c1"), h.api(), connector, streamed)); });
  ASSERT_TRUE(tarvo::test::wait_until([&] { return h.turns().count() == 1; }));
  run_to_end(h, run_whatsapp_turn(turn_of("c1"), h.api(), connector, streamed));
  ASSERT_EQ(connector->sent().size(), 1u);
  EXPECT_EQ(connector->sent().at(0).second, im::OutboundMessage(im::outbound::Text{kWhatsappBusyText}));
  h.turns().release("c1");
  first.join();
  ASSERT_EQ(connector->sent().size(), 2u);
  EXPECT_EQ(connector->sent().at(1).second, im::OutboundMessage(im::outbound::Markdown{"the answer"}));
  EXPECT_EQ(connector->sent().at(1).first, (runtime::ImReplyTarget{"c1", "15550001@s.whatsapp.net"}));
  EXPECT_EQ(h.turns().count(), 1u) << "the refused message was not run";
}

TEST_F(WhatsappTurnRunner, StreamedBlankAndFailedTurns) {
  RunsHarness h;
  for (const char* id : {"streamed", "blank", "failed"}) h.make_conversation(id);
  auto connector = std::make_shared<tarvo::test::RecordingConnector>(runtime::ImPlatform::Whatsapp);
  auto streamed = std::make_shared<WhatsappStreamedSessions>();
  {
    std::lock_guard lock(h.turns().mutex);
    h.turns().results["streamed"] = "already in the chat";
    h.turns().results["blank"] = " \n ";
    h.turns().failures["failed"] = "model unavailable";
  }
  mark_streamed(streamed, "streamed");
  run_to_end(h, run_whatsapp_turn(turn_of("streamed"), h.api(), connector, streamed));
  run_to_end(h, run_whatsapp_turn(turn_of("blank"), h.api(), connector, streamed));
  EXPECT_TRUE(connector->sent().empty()) << "a streamed answer is not sent twice, a blank one not at all";
  {
    auto guard = streamed->lock();
    ASSERT_TRUE(guard);
    EXPECT_TRUE((*guard)->empty()) << "the mark ends with its turn";
  }
  run_to_end(h, run_whatsapp_turn(turn_of("failed"), h.api(), connector, streamed));
  ASSERT_EQ(connector->sent().size(), 1u);
  EXPECT_EQ(connector->sent().at(0).second, im::OutboundMessage(im::outbound::AiCardFail{}));
  auto running = channel_slots(*h.api()).running_im_turns;
  EXPECT_EQ(h.server().run([](std::shared_ptr<RunningImTurns> r) -> async::Task<std::size_t> {
    auto guard = co_await r->mutex.lock();
    co_return r->sessions.size();
  }(running)),
            0u);
}

im::ImInboundMessage message(std::string id, std::string text) {
  im::ImInboundMessage m;
  m.message_id = std::move(id);
  m.chat_id = "15550001@s.whatsapp.net";
  m.sender_id = "15550001@s.whatsapp.net";
  m.sender_name = "Ann";
  m.text = std::move(text);
  m.one_to_one = true;
  return m;
}

TEST_F(WhatsappRouting, AChatKeepsItsConversationAndEachMessageIsAnnounced) {
  RunsHarness h;
  auto receiver = core(*h.api()).host_events.subscribe();
  auto connector = std::make_shared<wa::WhatsappConnector>(h.home() / "dl", nullptr);
  auto streamed = std::make_shared<WhatsappStreamedSessions>();
  auto [event_tx, event_rx] = async::make_unbounded_channel<HostEvent>();
  auto [tx, stream] = im::make_inbound_stream();
  const auto sessions = h.home() / "users" / "t_0__u_1" / "channels" / "whatsapp" / "sessions.json";
  ASSERT_TRUE(h.server().run([](async::Sender<im::ImInboundMessage> s, im::ImInboundMessage a,
                                im::ImInboundMessage b) -> async::Task<bool> {
    co_return co_await s.send(std::move(a)) && co_await s.send(std::move(b));
  }(tx, message("m1", "first"), message("m2", "a message of thirty-one chars!!"))));
  tx.close();
  run_to_end(h, route_whatsapp_inbound(sessions, h.api(), std::move(stream), connector, event_tx, streamed));

  auto router = im::load_sessions_state(sessions, nullptr);
  ASSERT_TRUE(router) << router.error().full_text();
  ASSERT_EQ(router->sessions.size(), 1u);
  const auto& [key, conversation] = *router->sessions.begin();
  EXPECT_EQ(key, "private:whatsapp:15550001@s.whatsapp.net");
  auto ref = h.server().run(connector->inbound_ref(conversation));
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->message_id, "m2") << "the newer message is the one replies react to";
  std::vector<nlohmann::json> notices;
  while (auto got = receiver.try_recv())
    if (got->kind == HostEventRecv::Kind::event && got->event->name == "channel:message")
      notices.push_back(got->event->payload);
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[1], (nlohmann::json{{"platform", "whatsapp"},
                                        {"senderNick", "Ann"},
                                        {"sessionId", conversation},
                                        {"textPreview", "a message of thirty-one chars!..."}}));
  auto listed = channel_slots(*h.api())
                    .conversations[static_cast<std::size_t>(runtime::ImPlatform::Whatsapp)]
                    ->snapshot();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->at(0).session_id, conversation);
  ASSERT_TRUE(tarvo::test::wait_until([&] { return h.turns().count() >= 1; })) << "the messages became turns";
}

// The service fixture on the test CA, and the harness's WhatsApp channel pointed at it.
struct ServiceForHarness {
  explicit ServiceForHarness(RunsHarness& h) {
    auto& slots = whatsapp_channel_slots(*h.api());
    slots.service_url = service.url();
    slots.trust_anchors_pem = tarvo::testing::read_text_file(tarvo::test::trusted_test_ca());
  }
  tarvo::testing::TempDir tls;
  tarvo::test::TestCertificates certs = tarvo::test::make_test_certificates(tls.path());
  tarvo::test::WaServiceFixture service{certs, {}};
};

// The whole road over the service fixture: the paired channel's client, a message from a sender not yet
// allowed dropped, then after the allow list names the sender one turn whose answer reaches the service once.
TEST_F(WhatsappRouting, AnAllowedMessageIsAnsweredOnceThroughTheService) {
  RunsHarness h;
  ServiceForHarness wire(h);
  auto& service = wire.service;
  const auto dir = h.home() / "users" / "t_0__u_1" / "channels" / "whatsapp";
  im::WhatsAppChannelConfig paired;
  paired.jid = "15550001111@s.whatsapp.net";
  paired.push_name = "Fixture";
  paired.paired_at = "2024-01-02T03:04:05+00:00";
  ASSERT_TRUE(im::save_whatsapp_channel_config(dir / "config.json", paired));
  im::SessionsState router;
  router.path = dir / "sessions.json";
  router.insert("private:whatsapp:15550001@s.whatsapp.net", "wa-conv");
  ASSERT_TRUE(im::save_sessions_state(router));
  {
    std::lock_guard lock(h.turns().mutex);
    h.turns().results["wa-conv"] = "the answer";
  }

  auto started = h.server().run(start_platform_channel(h.api(), runtime::ImPlatform::Whatsapp));
  ASSERT_TRUE(started) << started.error().message;
  auto connector = std::dynamic_pointer_cast<wa::WhatsappConnector>(
      h.server().run(running_connector(h.api(), runtime::ImPlatform::Whatsapp)));
  ASSERT_TRUE(connector);
  ASSERT_TRUE(tarvo::test::wait_until([&] {
    auto stored = im::load_whatsapp_channel_config(dir / "config.json");
    return stored && *stored && (*stored)->paired_at != paired.paired_at;
  })) << "the service paired the client";
  auto handles = wa::runtime_handles(*connector, dir);
  auto deliver = [&](std::string id) {
    wa::wa_event::Message m;
    m.msg.kind = "text";
    m.msg.text = "hi";
    m.info.id = std::move(id);
    m.info.chat = m.info.sender = "15550001@s.whatsapp.net";
    m.info.push_name = "Ann";
    run_to_end(h, wa::handle_whatsapp_event(handles, std::move(m)));
  };
  deliver("w1");
  auto allowed = im::load_whatsapp_channel_config(dir / "config.json");
  ASSERT_TRUE(allowed && *allowed);
  (*allowed)->allow_from = std::vector<std::string>{"+1 555 0001"};
  ASSERT_TRUE(im::save_whatsapp_channel_config(dir / "config.json", **allowed));
  deliver("w2");

  auto sends = [&] {
    std::vector<nlohmann::json> out;
    for (const auto& frame : service.frames()) {
      auto j = nlohmann::json::parse(frame, nullptr, false);
      if (j.is_object() && j.value("type", "") == "send" && j.contains("message") &&
          j["message"].contains("text"))
        out.push_back(j);
    }
    return out;
  };
  ASSERT_TRUE(tarvo::test::wait_until([&] { return !sends().empty(); })) << "the answer reached the service";
  EXPECT_EQ(h.turns().count(), 1u) << "only the allowed message became a turn";
  EXPECT_TRUE(h.turns().requests().at(0).text.find("hi") != std::string::npos);
  ASSERT_EQ(sends().size(), 1u);
  EXPECT_EQ(sends()[0]["to"], "15550001@s.whatsapp.net");
  EXPECT_NE(sends()[0]["message"]["text"].get<std::string>().find("the answer"), std::string::npos);
  run_to_end(h, stop_platform_channel(h.api(), runtime::ImPlatform::Whatsapp));
}

// Messages as the service sends them, through the client's reading of its frames: a sender not on the list
// is dropped, one on the list gets a turn, and a reply quoting a picture carries the quote's rendering. A
// probe from a listed number marks where the dropped message was read, as the client's events go in order.
TEST_F(WhatsappRouting, MessagesFromTheServiceAreAdmittedByTheList) {
  RunsHarness h;
  ServiceForHarness wire(h);
  auto& service = wire.service;
  const auto dir = h.home() / "users" / "t_0__u_1" / "channels" / "whatsapp";
  auto started = h.server().run(begin_whatsapp_registration(h.api()));
  ASSERT_TRUE(started) << started.error().message;
  const auto config = dir / "config.json";
  auto allow = [&](std::vector<std::string> list) {
    auto stored = im::load_whatsapp_channel_config(config);
    ASSERT_TRUE(stored && *stored);
    (*stored)->allow_from = std::move(list);
    ASSERT_TRUE(im::save_whatsapp_channel_config(config, **stored));
  };
  auto push = [&](const std::string& id, const std::string& user, nlohmann::json message) {
    const std::string jid = user + "@s.whatsapp.net";
    nlohmann::json frame{
        {"type", "message"},
        {"info", {{"id", id}, {"chat", jid}, {"sender", jid}, {"pushName", "Ann"}, {"timestamp", 1}}},
        {"message", std::move(message)}};
    return service.push(frame.dump());
  };
  ASSERT_TRUE(tarvo::test::wait_until([&] {
    return push("p0", "17770000", {{"kind", "text"}, {"text", "x"}});
  })) << "the client connected";
  ASSERT_TRUE(tarvo::test::wait_until([&] {
    auto stored = im::load_whatsapp_channel_config(config);
    return stored && *stored && (*stored)->enabled;
  }));
  allow({"+1 999 0000"});
  ASSERT_TRUE(push("w1", "15550001", {{"kind", "text"}, {"text", "dropped"}}));
  ASSERT_TRUE(push("p1", "19990000", {{"kind", "text"}, {"text", "probe"}}));
  ASSERT_TRUE(tarvo::test::wait_until([&] { return h.turns().count() >= 1; })) << "the probe became a turn";
  allow({"+1 999 0000", "+1 555 0001"});
  ASSERT_TRUE(
      push("w2", "15550001",
           {{"kind", "text"}, {"text", "what is it?"}, {"quote", {{"id", "Q1"}, {"kind", "image"}}}}));
  ASSERT_TRUE(tarvo::test::wait_until([&] { return h.turns().count() >= 2; })) << "the listed sender's turn";
  const auto requests = h.turns().requests();
  ASSERT_EQ(requests.size(), 2u) << "p0 and w1 from numbers not on the list";
  EXPECT_NE(requests[0].text.find("probe"), std::string::npos) << requests[0].text;
  EXPECT_NE(requests[1].text.find("[引用了消息：\"[图片]\"]\nwhat is it?"), std::string::npos)
      << requests[1].text;
  for (const auto& r : requests) {
    EXPECT_EQ(r.text.find("dropped"), std::string::npos);
    EXPECT_NE(r.text, "x");
  }
  run_to_end(h, stop_platform_channel(h.api(), runtime::ImPlatform::Whatsapp));
}

}  // namespace
}  // namespace tarvo::web_api::channels_test
