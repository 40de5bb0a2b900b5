// The WhatsApp sends: JID checks before any traffic, reaction keys, and the classification of client errors.
#include "connector/im/whatsapp/sender.h"

#include <chrono>

#include <gtest/gtest.h>

#include "../shared/im_test_support.h"
#include "recording_wa_client.h"

namespace tarvo::connector::im::whatsapp {
namespace {

using Kind = shared::ConnectorError::Kind;

// Matching ignores case, but the text handed back keeps its capitals and joins the whole cause
// chain with colons.
TEST(WhatsappSender, ClassifiesTheWholeChainInLowerCase) {
  struct Case {
    const char* what;
    Error error;
    Kind kind;
    std::string text;
  };
  // The order of the checks shows in "unauthorized: socket closed", where the login word wins over
  // the connection word. Matching is by substring, so "author" counts as "auth" and gives
  // AuthExpired. Text with none of the known words is Fatal.
  const Case cases[] = {
      {"capital Reset", Error("Connection Reset by peer"), Kind::Transient, "Connection Reset by peer"},
      {"429 in the innermost cause", Error("send failed", Error("upstream", Error("status 429"))),
       Kind::Transient, "send failed: upstream: status 429"},
      {"auth before transient", Error("unauthorized: socket closed"), Kind::AuthExpired,
       "unauthorized: socket closed"},
      {"not logged in, any case", Error("Client Is NOT LOGGED IN"), Kind::AuthExpired,
       "Client Is NOT LOGGED IN"},
      {"author matches auth", Error("bad author field"), Kind::AuthExpired, "bad author field"},
      {"rate limit", Error("hit a RateLimit"), Kind::Transient, "hit a RateLimit"},
      {"none of the words", Error("message too large"), Kind::Fatal, "message too large"},
  };
  for (const auto& c : cases) {
    auto e = classify_whatsapp_error(c.error);
    EXPECT_EQ(e.kind, c.kind) << c.what;
    EXPECT_EQ(e.text, c.text) << c.what;
  }
}

using WhatsappSenderRun = connector::im_test::RuntimeHomeTest;

TEST_F(WhatsappSenderRun, UnparsableJidIsFatalAndSendsNothing) {
  auto client = std::make_shared<RecordingWaClient>();
  // The four rows lack the at sign, the user part or the server part, or have one at sign too
  // many.
  for (const char* jid : {"no-at-sign", "@s.whatsapp.net", "user@", "a@b@c"}) {
    auto sent = run(whatsapp_send_text(client, jid, "hi"));
    ASSERT_FALSE(sent) << jid;
    EXPECT_EQ(sent.error().kind, Kind::Fatal) << jid;
    EXPECT_EQ(sent.error().text.rfind(std::string("invalid jid '") + jid + "': ", 0), 0u)
        << sent.error().text;
    // Edits and reactions check the JID in the same way before they touch the client.
    EXPECT_FALSE(run(whatsapp_edit_text(client, jid, "m1", "x")));
    EXPECT_FALSE(run(whatsapp_send_reaction(client, jid, "m1", std::nullopt, "✅")));
  }
  // The recording client notes a call even when it fails it, so an empty list proves that none of
  // the twelve calls got through.
  EXPECT_TRUE(client->lines.empty());
}

TEST_F(WhatsappSenderRun, ReactionKeyNamesTheSenderOnlyWhenGiven) {
  auto client = std::make_shared<RecordingWaClient>();
  // Taken before the calls, this is a lower bound for the timestamp that the sender fills in by
  // itself.
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  ASSERT_TRUE(run(whatsapp_send_reaction(client, "111@s.whatsapp.net", "IN1", std::nullopt, "⏳")));
  // In a group the chat and the author of the message differ, so the key carries the author's JID
  // as well.
  ASSERT_TRUE(run(whatsapp_send_reaction(client, "222@g.us", "IN2", std::string("333@s.whatsapp.net"), "✅")));
  EXPECT_EQ(client->lines, (std::vector<std::string>{"react ⏳ 111@s.whatsapp.net IN1",
                                                     "react ✅ 222@g.us IN2 by 333@s.whatsapp.net"}));
  EXPECT_GE(client->reaction_times.at(0), before);  // milliseconds since the epoch, not seconds
}

TEST_F(WhatsappSenderRun, ClientFailuresAreClassified) {
  auto client = std::make_shared<RecordingWaClient>();
  // The two queues are separate: the send takes the first error and the edit the second, whichever
  // is called first.
  client->send_failures.push_back(Error("websocket", Error("connection closed")));
  client->edit_failures.push_back(Error("logged out"));
  auto sent = run(whatsapp_send_text(client, "1@s.whatsapp.net", "x"));
  ASSERT_FALSE(sent);
  // Comparing the whole error checks kind and text together; "connection closed" sits in the inner
  // cause and still decides the kind.
  EXPECT_EQ(sent.error(), shared::ConnectorError::transient("websocket: connection closed"));
  auto edited = run(whatsapp_edit_text(client, "1@s.whatsapp.net", "m1", "y"));
  ASSERT_FALSE(edited);
  EXPECT_EQ(edited.error(), shared::ConnectorError::auth_expired("logged out"));
  auto ok = run(whatsapp_send_text(client, "1@s.whatsapp.net", "z"));
  ASSERT_TRUE(ok);
  // The refused send above did not use up a number, so this one is the first message.
  EXPECT_EQ(*ok, "m1");
}

}  // namespace
}  // namespace tarvo::connector::im::whatsapp
