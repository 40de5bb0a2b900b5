// WhatsApp chats into conversations and their turns: the session router's key, the inbound reference, the
// page's notice, each message through the conversation's pending queue, and the answer delivered once.
#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/async/block_on.h"
#include "connector/im/shared/config_store.h"
#include "connector/im/shared/delivery_ledger.h"
#include "connector/im/shared/session_router.h"
#include "connector/im/whatsapp/connector.h"
#include "connector/im/whatsapp/events.h"
#include "connector/im/whatsapp/platform_id.h"
#include "connector/im/whatsapp/recording_wa_client.h"
#include "connector/im/whatsapp/stored_config.h"
#include "support/im/wa_service_fixture.h"
#include "support/test_home.h"
#include "support/test_tls.h"
#include "support/wait.h"
#include "web_api/api_core.h"
#include "web_api/channels/channel_lifecycle.h"
#include "web_api/channels/channel_slots.h"
#include "web_api/channels/im_turns.h"
#include "web_api/channels/whatsapp/whatsapp_channel.h"
#include "web_api/channels/whatsapp/whatsapp_forwarding.h"
#include "web_api/channels/whatsapp/whatsapp_inbound.h"
#include "web_api/channels/whatsapp/whatsapp_turn_part.h"
#include "web_api/http/host_event_broadcast.h"
#include "web_api/runs/run_slots.h"
#include "web_api/runs/run_start.h"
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

im::shared::ImInboundMessage message(std::string id, std::string text) {
  im::shared::ImInboundMessage m;
  m.message_id = std::move(id);
  m.chat_id = "15550001@s.whatsapp.net";
  m.sender_id = "15550001@s.whatsapp.net";
  m.sender_name = "Ann";
  m.text = std::move(text);
  m.one_to_one = true;
  return m;
}

// The lines the recording client has sent, read on the server's own thread.
std::vector<std::string> client_lines(RunsHarness& h, std::shared_ptr<wa::RecordingWaClient> client) {
  return h.server().run(
      [](std::shared_ptr<wa::RecordingWaClient> c) -> async::Task<std::vector<std::string>> {
        co_return c->lines;
      }(std::move(client)));
}

// The items of every pending.json under the home, as text.
std::string pending_on_file(const std::filesystem::path& home) {
  std::string all;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home))
    if (entry.path().filename() == "pending.json") all += tarvo::testing::read_text_file(entry.path());
  return all;
}

// A message goes into its conversation's pending queue (on file while its turn runs); a second one while
// it runs is answered busy, neither run nor kept. The first's answer went out streamed (marked in the
// platform's suppression set, as the reply forwarding does) and is not sent again; a message after the
// turn's end runs, and its answer is sent once.
TEST_F(WhatsappTurnRunner, AMessageWhileATurnRunsIsAnsweredBusyAndAStreamedAnswerIsNotSentTwice) {
  RunsHarness h;
  run_to_end(h,
             run_slots(*h.api()).pending_queue->set_pending_dispatcher(make_web_pending_dispatcher(h.api())));
  auto connector = std::make_shared<wa::WhatsappConnector>(h.home() / "dl", nullptr);
  auto client = std::make_shared<wa::RecordingWaClient>();
  connector->client->value = client;
  (void)h.server().run(
      swap_running_connector(h.api(), connector::im::whatsapp::kWhatsappPlatform, connector));
  const auto sessions = h.home() / "users" / "t_0__u_1" / "channels" / "whatsapp" / "sessions.json";
  im::shared::SessionsState router;
  router.path = sessions;
  router.insert("private:whatsapp:15550001@s.whatsapp.net", "wa-c1");
  ASSERT_TRUE(im::shared::save_sessions_state(router));
  {
    std::lock_guard lock(h.turns().mutex);
    h.turns().results["wa-c1"] = "the answer";
  }
  auto streamed = reply_suppression_set(h.api(), connector::im::whatsapp::kWhatsappPlatform);
  auto gate = h.turns().hold("wa-c1");
  auto [event_tx, event_rx] = async::make_unbounded_channel<HostEvent>();
  auto [tx, stream] = im::shared::make_inbound_stream();
  std::thread routing([&] {
    run_to_end(h,
               route_whatsapp_inbound(sessions, h.api(), std::move(stream), connector, event_tx, streamed));
  });
  // The channel's forwarding of the chat's run events, which a turn's end waits on.
  std::thread forwarding([&, events = std::move(event_rx)]() mutable {
    run_to_end(h, forward_whatsapp_events(std::move(events), connector, streamed));
  });
  auto push = [&](im::shared::ImInboundMessage m) {
    return h.server().run([](async::Sender<im::shared::ImInboundMessage> s,
                             im::shared::ImInboundMessage m) -> async::Task<bool> {
      co_return co_await s.send(std::move(m));
    }(tx, std::move(m)));
  };
  ASSERT_TRUE(push(message("m1", "first-queued")));
  ASSERT_TRUE(tarvo::test::wait_until([&] { return h.turns().count() == 1; })) << "the first turn never ran";
  EXPECT_NE(pending_on_file(h.home()).find("first-queued"), std::string::npos)
      << "the running turn's message is not in pending.json";
  ASSERT_TRUE(push(message("m2", "second-queued")));
  const std::string chat = "send 15550001@s.whatsapp.net ";
  ASSERT_TRUE(tarvo::test::wait_until([&] {
    auto lines = client_lines(h, client);
    return std::find(lines.begin(), lines.end(), chat + kImBusyNotice) != lines.end();
  })) << "the second message was not told the first is still being handled";
  // On file until its notice went, then gone.
  EXPECT_TRUE(tarvo::test::wait_until([&] {
    return pending_on_file(h.home()).find("second-queued") == std::string::npos;
  })) << "the busy message was kept after its notice went";
  {
    std::lock_guard lock(streamed->mutex);
    streamed->sessions.insert("wa-c1");
  }
  h.turns().release("wa-c1");
  ASSERT_TRUE(h.im_turns_let_go()) << "the first turn never let go";
  ASSERT_TRUE(push(message("m3", "third-after")));
  ASSERT_TRUE(tarvo::test::wait_until([&] { return h.turns().count() == 2; }))
      << "the later message never ran";
  ASSERT_TRUE(tarvo::test::wait_until([&] {
    auto lines = client_lines(h, client);
    return std::count(lines.begin(), lines.end(), chat + "the answer") >= 1;
  })) << "the second answer was not sent";
  (void)h.server().run([](async::Sender<im::shared::ImInboundMessage> s) -> async::Task<bool> {
    s.close();
    co_return true;
  }(tx));
  routing.join();
  (void)h.server().run([](async::Sender<HostEvent> s) -> async::Task<bool> {
    s.close();
    co_return true;
  }(event_tx));
  forwarding.join();
  ASSERT_TRUE(tarvo::test::wait_until([&] {
    const std::string on_file = pending_on_file(h.home());
    return on_file.find("first-queued") == std::string::npos &&
           on_file.find("third-after") == std::string::npos;
  })) << "something stayed queued: "
      << pending_on_file(h.home());
  const auto lines = client_lines(h, client);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), chat + "the answer"), 1)
      << "the streamed answer went again";
  EXPECT_EQ(h.turns().requests().at(1).text.find("third-after") != std::string::npos, true);
  EXPECT_EQ(h.turns().count(), 2u) << "the busy message ran";
  {
    std::lock_guard lock(streamed->mutex);
    EXPECT_TRUE(streamed->sessions.empty()) << "the mark ends with its turn";
  }
}

// A turn put back at start whose lost run left a placeholder in the chat: the answer (or the failure) is
// edited into that placeholder, not posted beneath it; without one it goes as a new message.
TEST_F(WhatsappTurnRunner, ARestoredTurnFinishesThePlaceholderItsLostRunLeft) {
  struct Case {
    const char* what;
    std::optional<nlohmann::json> metadata;
    bool fails;
    std::vector<std::string> lines;
  };
  const std::string chat = "15550001@s.whatsapp.net ";
  const nlohmann::json left = {
      {im::shared::delivery_note_key(im::shared::DeliveryKind::Placeholder),
       im::shared::delivery_json(im::shared::taken(
           im::shared::DeliveryRecord{im::shared::DeliveryKind::Placeholder, {}, {}, im::shared::DeliveryState::Open,
                                      {}},
           "P1"))}};
  // As an earlier version kept it, read back at a start.
  const nlohmann::json old = {{"whatsappPlaceholder", {{"messageId", "P1"}}}};
  ImOldNotesUpgrade upgrade;
  whatsapp_old_notes(old, upgrade);
  const Case cases[] = {
      {"answer into the placeholder", left, false, {"edit " + chat + "P1 the answer"}},
      {"answer into the placeholder an earlier version noted", with_old_notes_upgraded(old, upgrade), false,
       {"edit " + chat + "P1 the answer"}},
      {"failure into the placeholder", left, true, {"edit " + chat + "P1 " + wa::kFailEditText}},
      {"no placeholder on file", std::nullopt, false, {"send " + chat + "the answer"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RunsHarness h;
    h.make_conversation("wa-c1");
    {
      std::lock_guard lock(h.turns().mutex);
      if (c.fails)
        h.turns().failures["wa-c1"] = "model unavailable";
      else
        h.turns().results["wa-c1"] = "the answer";
    }
    auto connector = std::make_shared<wa::WhatsappConnector>(h.home() / "dl", nullptr);
    auto client = std::make_shared<wa::RecordingWaClient>();
    connector->client->value = client;
    runtime::pending::PendingChatRequest request =
        runtime::pending::new_pending_chat_request("wa-c1", "hi", {});
    runtime::events::output_binding::Im binding;
    binding.platform = connector::im::whatsapp::kWhatsappPlatform;
    binding.target = runtime::events::ImReplyTarget{"wa-c1", "15550001@s.whatsapp.net"};
    request.output_binding = binding;
    request.message_metadata = c.metadata;
    request.restored_turn = true;
    auto ran = h.server().run(
        run_im_turn(request, h.api(), connector,
                    reply_suppression_set(h.api(), connector::im::whatsapp::kWhatsappPlatform)));
    ASSERT_TRUE(ran) << runtime::pending::pending_dispatch_error_text(ran.error());
    EXPECT_EQ(client_lines(h, client), c.lines);
  }
}

TEST_F(WhatsappRouting, AChatKeepsItsConversationAndEachMessageIsAnnounced) {
  RunsHarness h;
  auto receiver = core(*h.api()).host_events.subscribe();
  auto connector = std::make_shared<wa::WhatsappConnector>(h.home() / "dl", nullptr);
  auto streamed = std::make_shared<ReplySuppressionSet>();
  auto [event_tx, event_rx] = async::make_unbounded_channel<HostEvent>();
  auto [tx, stream] = im::shared::make_inbound_stream();
  const auto sessions = h.home() / "users" / "t_0__u_1" / "channels" / "whatsapp" / "sessions.json";
  ASSERT_TRUE(h.server().run([](async::Sender<im::shared::ImInboundMessage> s, im::shared::ImInboundMessage a,
                                im::shared::ImInboundMessage b) -> async::Task<bool> {
    co_return co_await s.send(std::move(a)) && co_await s.send(std::move(b));
  }(tx, message("m1", "first"), message("m2", "a message of thirty-one chars!!"))));
  tx.close();
  run_to_end(h, route_whatsapp_inbound(sessions, h.api(), std::move(stream), connector, event_tx, streamed));

  auto router = im::shared::load_sessions_state(sessions, nullptr);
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
  auto listed =
      channel_slots(*h.api()).conversations.at(connector::im::whatsapp::kWhatsappPlatform)->snapshot();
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
  im::whatsapp::WhatsAppChannelConfig paired;
  paired.jid = "15550001111@s.whatsapp.net";
  paired.push_name = "Fixture";
  paired.paired_at = "2024-01-02T03:04:05+00:00";
  ASSERT_TRUE(im::whatsapp::save_whatsapp_channel_config(dir / "config.json", paired));
  im::shared::SessionsState router;
  router.path = dir / "sessions.json";
  router.insert("private:whatsapp:15550001@s.whatsapp.net", "wa-conv");
  ASSERT_TRUE(im::shared::save_sessions_state(router));
  {
    std::lock_guard lock(h.turns().mutex);
    h.turns().results["wa-conv"] = "the answer";
  }

  auto started = h.server().run(start_platform_channel(h.api(), connector::im::whatsapp::kWhatsappPlatform));
  ASSERT_TRUE(started) << started.error().message;
  auto connector = std::dynamic_pointer_cast<wa::WhatsappConnector>(
      h.server().run(running_connector(h.api(), connector::im::whatsapp::kWhatsappPlatform)));
  ASSERT_TRUE(connector);
  ASSERT_TRUE(tarvo::test::wait_until([&] {
    auto stored = im::whatsapp::load_whatsapp_channel_config(dir / "config.json");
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
  auto allowed = im::whatsapp::load_whatsapp_channel_config(dir / "config.json");
  ASSERT_TRUE(allowed && *allowed);
  (*allowed)->allow_from = std::vector<std::string>{"+1 555 0001"};
  ASSERT_TRUE(im::whatsapp::save_whatsapp_channel_config(dir / "config.json", **allowed));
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
  // The turn goes on a moment after its answer left (it lets go of the chat): the channel stops and the
  // harness ends only after it has.
  EXPECT_TRUE(h.im_turns_let_go()) << "the turn never let go";
  run_to_end(h, stop_platform_channel(h.api(), connector::im::whatsapp::kWhatsappPlatform));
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
    auto stored = im::whatsapp::load_whatsapp_channel_config(config);
    ASSERT_TRUE(stored && *stored);
    (*stored)->allow_from = std::move(list);
    ASSERT_TRUE(im::whatsapp::save_whatsapp_channel_config(config, **stored));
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
    auto stored = im::whatsapp::load_whatsapp_channel_config(config);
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
  run_to_end(h, stop_platform_channel(h.api(), connector::im::whatsapp::kWhatsappPlatform));
}

}  // namespace
}  // namespace tarvo::web_api::channels_test
