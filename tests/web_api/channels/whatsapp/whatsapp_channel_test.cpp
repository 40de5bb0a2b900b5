// The WhatsApp channel: its configuration file and allow-list routes, the reading of messages, the client's
// events, and the lifecycle against the stand-in service fixture (pairing by registration, reconnecting).
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/async/channel.h"
#include "connector/im/shared/config_store.h"
#include "connector/im/whatsapp/events.h"
#include "connector/im/whatsapp/platform_id.h"
#include "connector/im/whatsapp/stored_config.h"
#include "support/im/wa_service_fixture.h"
#include "support/test_tls.h"
#include "support/wait.h"
#include "web_api/channels/channel_server.h"
#include "web_api/channels/channel_slots.h"
#include "web_api/channels/whatsapp/whatsapp_channel.h"

namespace tarvo::web_api::test {
namespace {

namespace im = connector::im;
namespace wa = connector::im::whatsapp;
using channel_fixture::ChannelServer;
namespace fs = std::filesystem;
using channel_fixture::json;
using runtime::events::ImPlatform;
using tarvo::testing::read_text_file;
using tarvo::testing::write_text_file;

// Several tests write config.json here themselves before calling a route, so this has to be the
// folder the routes read.
fs::path whatsapp_dir(ChannelServer& server) { return server.channels() / "whatsapp"; }

// Leaving `allow` out keeps allow_from unset, which is a different record from one holding an
// empty list: WriterLayout shows an empty list written as "allowFrom": []. `enabled` is left at
// its default, which the writer puts out as true.
im::whatsapp::WhatsAppChannelConfig paired_record(std::optional<std::vector<std::string>> allow = std::nullopt) {
  im::whatsapp::WhatsAppChannelConfig c;
  c.jid = "15550001111@s.whatsapp.net";
  c.push_name = "Fixture";
  c.paired_at = "2024-01-02T03:04:05+00:00";
  c.allow_from = std::move(allow);
  return c;
}

// ---- configuration ----

TEST(WhatsappConfig, AllowFromRoutesStoreTheListAsSent) {
  ChannelServer server;
  const fs::path config = whatsapp_dir(server) / "config.json";
  // With no configuration on file the answer is null; a paired record without a list answers []
  // further down, so a caller can tell the two apart.
  EXPECT_EQ(server.get("/channels/whatsapp/allow-from").text, "null");
  // A list cannot be stored ahead of the pairing. The refusal must also leave no file behind,
  // since a config.json without an account would pass for a stored record.
  auto early =
      server.call(net::HttpMethod::put, "/channels/whatsapp/allow-from", R"({"allowFrom":["+1 555"]})");
  EXPECT_EQ(early.status, 422);
  EXPECT_EQ(early.text, R"({"error":"whatsapp not paired yet"})");
  EXPECT_FALSE(fs::exists(config));

  ASSERT_TRUE(im::whatsapp::save_whatsapp_channel_config(config, paired_record()));
  EXPECT_EQ(server.get("/channels/whatsapp/allow-from").text, "[]");
  // The list is kept exactly as sent: the duplicate, the blank entry and the space in "+1 555" all
  // survive, and the unknown key "other" is ignored. Numbers are normalised when a sender is
  // checked, not when the list is stored.
  auto put = server.call(net::HttpMethod::put, "/channels/whatsapp/allow-from",
                         R"({"allowFrom":["+1 555","+1 555",""],"other":1})");
  ASSERT_EQ(put.status, 200) << put.text;
  EXPECT_EQ(put.text, "null");
  const std::string text = read_text_file(config);
  EXPECT_TRUE(text.ends_with("}")) << "no line break after the last brace";
  EXPECT_EQ(json::parse(text)["allowFrom"], (json{"+1 555", "+1 555", ""}));
  EXPECT_EQ(server.get("/channels/whatsapp/allow-from").body(), (json{"+1 555", "+1 555", ""}));

  // The route stores an empty list by dropping the key, although the writer would put out [] for a
  // list that is set but empty. Reading gives [] either way.
  ASSERT_EQ(server.call(net::HttpMethod::put, "/channels/whatsapp/allow-from", R"({"allowFrom":[]})").status,
            200);
  EXPECT_FALSE(json::parse(read_text_file(config)).contains("allowFrom"));
  EXPECT_EQ(server.get("/channels/whatsapp/allow-from").text, "[]");

  // A bare string in place of an array is refused with 422, not wrapped into a list of one.
  EXPECT_EQ(
      server.call(net::HttpMethod::put, "/channels/whatsapp/allow-from", R"({"allowFrom":"+1"})").status,
      422);
  // Once the file cannot be parsed, reading and writing both answer 422. The list sent here is
  // well formed, so the refusal comes from the file alone.
  write_text_file(config, "{broken");
  EXPECT_EQ(server.get("/channels/whatsapp/allow-from").status, 422);
  EXPECT_EQ(
      server.call(net::HttpMethod::put, "/channels/whatsapp/allow-from", R"({"allowFrom":["1"]})").status,
      422);
  EXPECT_EQ(read_text_file(config), "{broken") << "a corrupt file is never replaced";
}

TEST(WhatsappConfig, WriterLayout) {
  tarvo::testing::TempDir dir;
  const fs::path path = dir.path() / "whatsapp" / "config.json";
  // A list that is set but empty, so that the "allowFrom": [] line appears in the expected text.
  auto record = paired_record(std::vector<std::string>{});
  ASSERT_TRUE(im::whatsapp::save_whatsapp_channel_config(path, record));
  // The layout is compared byte for byte: key order, two-space indent and no line break at the
  // end. A new or reordered field in the writer has to be reflected here.
  EXPECT_EQ(
      read_text_file(path),
      "{\n  \"schemaVersion\": 1,\n  \"jid\": \"15550001111@s.whatsapp.net\",\n  \"pushName\": \"Fixture\",\n"
      "  \"pairedAt\": \"2024-01-02T03:04:05+00:00\",\n  \"allowFrom\": [],\n  \"enabled\": true\n}");
  record.allow_from = std::vector<std::string>{"+1", "+2"};
  // The second save goes to the same path and must replace the first; with two entries the array
  // is spread over several lines, one entry each.
  ASSERT_TRUE(im::whatsapp::save_whatsapp_channel_config(path, record));
  EXPECT_NE(read_text_file(path).find("\"allowFrom\": [\n    \"+1\",\n    \"+2\"\n  ],"), std::string::npos);
  EXPECT_EQ(fs::directory_iterator(path.parent_path())->path().filename(), "config.json")
      << "no temporary left";
}

// ---- reading messages ----

TEST(WhatsappParse, MessageTextRows) {
  struct Row {
    wa::WaInboundMessage message;
    std::string text;
  };
  // Builds a message with just the fields a row needs. An absent caption or file name stays
  // nullopt, which is not the same as an empty string.
  auto m = [](std::string kind, std::string text = "", std::optional<std::string> caption = std::nullopt,
              std::optional<std::string> file = std::nullopt) {
    wa::WaInboundMessage out;
    out.kind = std::move(kind);
    out.text = std::move(text);
    out.caption = std::move(caption);
    out.file_name = std::move(file);
    return out;
  };
  // A caption replaces the image label but follows the document and video labels after a space. A
  // document without a name gets the placeholder name, and a kind the reader does not know
  // ("poll") gets the unsupported label without a kind in it.
  const Row rows[] = {
      {m("text", "hi"), "hi"},
      {m("extendedText", "link"), "link"},
      {m("image"), "[图片]"},
      {m("image", "", "look"), "look"},
      {m("document", "", std::nullopt, "a.pdf"), "[文件：a.pdf]"},
      {m("document", "", "see", "a.pdf"), "[文件：a.pdf] see"},
      {m("document"), "[文件：文件]"},
      {m("video", "", "clip"), "[不支持的消息类型：视频] clip"},
      {m("voice"), "[不支持的消息类型：语音]"},
      {m("sticker"), "[不支持的消息类型：表情贴纸]"},
      {m("location"), "[不支持的消息类型：位置]"},
      {m("contacts"), "[不支持的消息类型：联系人]"},
      {m("poll"), "[不支持的消息类型]"},
  };
  for (const auto& row : rows)
    EXPECT_EQ(wa::whatsapp_message_text(row.message), row.text) << row.message.kind;

  std::string sixty_one;
  for (int i = 0; i < 61; ++i) sixty_one += "字";
  // The character takes three bytes in UTF-8, so the first 60 * 3 = 180 bytes are exactly 60 whole
  // characters.
  std::string sixty(sixty_one, 0, 60 * 3);
  // The limit counts characters, and after trimming: with its four spaces this text has 64
  // characters, yet it comes back uncut. One real character more, 61, is cut to 60 and gets "...".
  EXPECT_EQ(wa::truncate_quote_text("  " + sixty + "  "), sixty);
  EXPECT_EQ(wa::truncate_quote_text(sixty_one), sixty + "...");
  wa::WaInboundMessage quoted = m("text", "reply");
  // A quote of nothing but spaces gives no quote line at all, so the reply is passed on without an
  // empty pair of quotation marks.
  quoted.quoted_text = "   ";
  EXPECT_FALSE(wa::whatsapp_quoted_text(quoted));
  quoted.quoted_text = "earlier";
  // The quote line ends in a line break, so the reply's own text can follow on the next line.
  EXPECT_EQ(wa::whatsapp_quoted_text(quoted), "[引用了消息：\"earlier\"]\n");

  // A quote of another kind is rendered by that kind.
  struct QuoteRow {
    std::optional<std::string> kind, text, caption, file;
    std::optional<std::string> line;
  };
  // Quote labels differ from those of a message: an image keeps its label in front of the caption,
  // a video drops its caption, and voice, video and sticker are not called unsupported. Empty text
  // of a known kind and kinds without a label of their own, such as location, become the general
  // "[消息]".
  const QuoteRow quotes[] = {
      {"extendedText", "a link", {}, {}, "a link"},
      {"text", "", {}, {}, "[消息]"},
      {"image", {}, {}, {}, "[图片]"},
      {"image", {}, "  " + sixty_one, {}, "[图片] " + sixty + "..."},
      {"document", {}, {}, "a.pdf", "[文件：a.pdf]"},
      {"document", {}, {}, {}, "[文件：文件]"},
      {"voice", {}, {}, {}, "[语音]"},
      {"video", {}, "clip", {}, "[视频]"},
      {"sticker", {}, {}, {}, "[贴纸]"},
      {"location", {}, {}, {}, "[消息]"},
  };
  for (const auto& row : quotes) {
    // The reply's own text is the same in each row and must not show up in the quote line, which
    // is built from the quoted_ fields.
    wa::WaInboundMessage reply = m("text", "reply");
    reply.quoted_id = "Q1";
    reply.quoted_kind = row.kind;
    reply.quoted_text = row.text;
    reply.quoted_caption = row.caption;
    reply.quoted_file_name = row.file;
    // Both `kind` and `line` are dereferenced here, so a row added to the table has to set them.
    EXPECT_EQ(wa::whatsapp_quoted_text(reply), "[引用了消息：\"" + *row.line + "\"]\n") << *row.kind;
  }
  EXPECT_FALSE(wa::whatsapp_quoted_text(m("text", "no quote")));
}

TEST(WhatsappParse, OnlySendersOnTheListAreAdmitted) {
  struct Row {
    std::optional<im::whatsapp::WhatsAppChannelConfig> config;
    std::string sender;
    bool allowed;
  };
  // Admission is closed by default: a missing configuration, a missing list and an empty list all
  // turn the sender away.
  const Row rows[] = {
      {std::nullopt, "15550001", false},                                           // no configuration
      {paired_record(), "15550001", false},                                        // no list
      {paired_record(std::vector<std::string>{}), "15550001", false},              // an empty list
      {paired_record(std::vector<std::string>{"+1 555-0001"}), "15550001", true},  // "+" and digits compared
      {paired_record(std::vector<std::string>{"15550002"}), "15550001", false},
      {paired_record(std::vector<std::string>{"abc"}), "", true},  // both normalise to "+"
  };
  for (const auto& row : rows)
    EXPECT_EQ(wa::is_sender_allowed(row.sender, row.config), row.allowed) << row.sender;
  // Everything but the digits is dropped and a single "+" put in front. Sender and list entry both
  // go through this, so "15550001" matches "+1 555-0001": each becomes "+15550001".
  EXPECT_EQ(wa::normalize_whatsapp_number("+1 (555) 000-1"), "+15550001");
  EXPECT_EQ(wa::image_extension_for_mime("image/png"), "png");
  EXPECT_EQ(wa::image_extension_for_mime("image/PNG"), std::nullopt) << "exact MIME types only";
}

TEST(WhatsappParse, MediaIsStoredUnderItsHashAndASafeName) {
  tarvo::testing::TempDir dir;
  // The target folder does not exist yet, so saving has to create it. The slash, the backslash and
  // the control byte in the name each become "_", which keeps the file inside that folder.
  auto saved = wa::save_whatsapp_media(dir.path() / "dl", "bytes", "a/b\\c\x01.txt");
  ASSERT_TRUE(saved) << saved.error().full_text();
  EXPECT_EQ(saved->filename().string(), "277089d91c0bdf4f-a_b_c_.txt");
  EXPECT_EQ(read_text_file(*saved), "bytes");
  // A name of spaces alone falls back to "file.bin" behind the hash.
  auto blank = wa::save_whatsapp_media(dir.path() / "dl", "x", "   ");
  ASSERT_TRUE(blank);
  EXPECT_TRUE(blank->filename().string().ends_with("-file.bin"));
  EXPECT_EQ(tarvo::testing::list_dir(dir.path() / "dl").size(), 2u) << "no temporary left";
}

// ---- the client's events ----

struct EventRig {
  // The reporter captures `this`, so the rig has to outlive any use of its connector. The
  // connector is made first because the handles are built from it.
  explicit EventRig(const fs::path& dir) {
    connector = std::make_shared<wa::WhatsappConnector>(
        dir / "downloads",
        [this](connector::im::shared::ChannelState state, std::optional<std::string> error) {
          std::lock_guard lock(mutex);
          // A report without an error is stored as an empty string, so the tests can compare plain
          // pairs.
          reports.emplace_back(state, error.value_or(""));
        });
    // The tests pass the server's channels folder as `dir`, which makes channel_dir the same
    // "whatsapp" folder that whatsapp_dir returns.
    handles = wa::runtime_handles(*connector, dir / "whatsapp");
  }
  // Returns a copy taken under the lock, so the caller can compare it while further reports may
  // still arrive.
  std::vector<std::pair<connector::im::shared::ChannelState, std::string>> seen() {
    std::lock_guard lock(mutex);
    return reports;
  }
  std::shared_ptr<wa::WhatsappConnector> connector;
  wa::WhatsAppRuntimeHandles handles;
  // Guards `reports`, which the reporter appends to and seen() reads.
  std::mutex mutex;
  std::vector<std::pair<connector::im::shared::ChannelState, std::string>> reports;
};

// Chat and sender get the same address, as in a one-to-one chat; `group` changes the flag alone,
// so a dropped group message is dropped for that flag. The timestamp is in seconds.
wa::wa_event::Message text_message_event(std::string id, std::string sender, bool group = false) {
  wa::wa_event::Message m;
  m.msg.kind = "text";
  m.msg.text = "hello";
  m.info.id = std::move(id);
  m.info.timestamp = 1700000000;
  m.info.chat = sender + "@s.whatsapp.net";
  m.info.sender = sender + "@s.whatsapp.net";
  m.info.push_name = "Ann";
  m.info.is_group = group;
  return m;
}

TEST(WhatsappEvents, PairingRewritesTheConfigurationAndLogoutsAskForAnotherPairing) {
  ChannelServer server(false);
  EventRig rig(whatsapp_dir(server).parent_path());
  const fs::path config = rig.handles.channel_dir / "config.json";
  // The record starts with "+1" allowed, so the check after PairSuccess shows that the old list is
  // really dropped and not merely absent.
  ASSERT_TRUE(im::whatsapp::save_whatsapp_channel_config(config, paired_record(std::vector<std::string>{"+1"})));
  // Runs each event to its end before the next one is given, which makes the order of the reports
  // predictable.
  auto handle = [&](wa::WaEvent event) {
    server.run(wa::handle_whatsapp_event(rig.handles, std::move(event)));
  };

  handle(wa::wa_event::PairingQrCode{"first", std::chrono::seconds(20)});
  // A later code takes the place of the earlier one in pairing_state; codes are kept there for
  // polling and do not go through the reporter.
  handle(wa::wa_event::PairingQrCode{"second", std::chrono::seconds(30)});
  auto pairing = rig.connector->pairing_state->value;
  ASSERT_TRUE(std::holds_alternative<wa::pairing::Qr>(pairing));
  EXPECT_EQ(std::get<wa::pairing::Qr>(pairing).code, "second");
  EXPECT_TRUE(rig.seen().empty()) << "a code publishes no state";

  // A successful pairing rewrites the whole record: the new account replaces the stored one, the
  // channel is switched on and the allow list is cleared.
  handle(wa::wa_event::PairSuccess{"4915112345@s.whatsapp.net", "Ben"});
  auto stored = im::whatsapp::load_whatsapp_channel_config(config);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->jid, "4915112345@s.whatsapp.net");
  EXPECT_TRUE((*stored)->enabled);
  EXPECT_FALSE((*stored)->allow_from) << "a new pairing starts with nobody allowed";
  EXPECT_TRUE((*stored)->paired_at.ends_with("+00:00"));
  ASSERT_TRUE(std::holds_alternative<wa::pairing::Paired>(rig.connector->pairing_state->value));

  // A failed pairing is a configuration error, while a logout and a replaced stream both ask for a
  // new pairing, each with its own text.
  handle(wa::wa_event::PairError{"bad code"});
  handle(wa::wa_event::LoggedOut{false, "Unknown(999)"});
  handle(wa::wa_event::StreamReplaced{});
  // The first entry is the report of PairSuccess above; the two QR codes add nothing to the list.
  const std::vector<std::pair<connector::im::shared::ChannelState, std::string>> expected{
      {connector::im::shared::ChannelState::Connected, ""},
      {connector::im::shared::ChannelState::ConfigError, "pairing failed: bad code"},
      {connector::im::shared::ChannelState::NeedsReauth, "WhatsApp 已登出: Unknown(999)"},
      {connector::im::shared::ChannelState::NeedsReauth, "已在其他设备登录"}};
  EXPECT_EQ(rig.seen(), expected);
}

TEST(WhatsappEvents, MessagesAreDedupedFilteredAndQueued) {
  ChannelServer server(false);
  EventRig rig(whatsapp_dir(server).parent_path());
  const fs::path config = rig.handles.channel_dir / "config.json";
  // The connector is started before any event is handled, because the admitted messages are read
  // back from this stream at the end.
  auto stream = block_on_value(server.executor(), rig.connector->start(im::shared::ConnectorStartContext{}));
  ASSERT_TRUE(stream);
  auto handle = [&](wa::WaEvent event) {
    server.run(wa::handle_whatsapp_event(rig.handles, std::move(event)));
  };

  // Dropped for want of a configuration, but its id is recorded all the same; the last event of
  // this test relies on that.
  handle(text_message_event("m0", "15550001"));  // no configuration: nobody
  ASSERT_TRUE(
      im::whatsapp::save_whatsapp_channel_config(config, paired_record(std::vector<std::string>{"+1 555 0001"})));
  handle(text_message_event("m1", "15550001"));
  handle(text_message_event("m1", "15550001"));        // a duplicate
  handle(text_message_event("m2", "15550002"));        // not on the list
  handle(text_message_event("m3", "15550001", true));  // a group
  // The list is read from the file again for each message, so breaking the file shuts out a sender
  // who was admitted a moment ago.
  write_text_file(config, "{broken");
  handle(text_message_event("m4", "15550001"));  // an unreadable list admits nobody
  // The sender is allowed again, so the recorded id is the one remaining reason to drop m0.
  // Duplicates are therefore noted before the allow list is checked.
  ASSERT_TRUE(im::whatsapp::save_whatsapp_channel_config(config, paired_record(std::vector<std::string>{"+15550001"})));
  handle(text_message_event("m0", "15550001"));  // the id stayed recorded though it was dropped

  // Stopping has to come before the loop below: on a stream still open, next() would go on waiting
  // for another message.
  server.run(rig.connector->stop());  // the stream ends once drained
  std::vector<im::shared::ImInboundMessage> got;
  while (auto next = server.run(stream->next())) got.push_back(std::move(*next));
  // Of the seven events handled, the first m1 alone gets through.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].message_id, "m1");
  EXPECT_EQ(got[0].chat_id, "15550001@s.whatsapp.net");
  EXPECT_EQ(got[0].sender_name, "Ann");
  // The event's 1700000000 seconds become milliseconds on the way, a factor of 1000.
  EXPECT_EQ(got[0].time_ms, 1700000000000);
  EXPECT_TRUE(got[0].one_to_one);
}

// ---- lifecycle ----

TEST(WhatsappLifecycle, StartReadsTheStoredRecordFirst) {
  ChannelServer server;
  auto api = server.api_ptr();
  // Without a stored record the start fails, and the state "unconfigured" is published all the
  // same.
  auto started = server.run(start_whatsapp_channel(api, false));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message, kWhatsappNotPairedText);
  auto record = paired_record();
  record.enabled = false;
  ASSERT_TRUE(im::whatsapp::save_whatsapp_channel_config(whatsapp_dir(server) / "config.json", record));
  // A record that is switched off is no error: the start succeeds, runs no client and publishes
  // "disconnected".
  EXPECT_TRUE(server.run(start_whatsapp_channel(api, false)));
  // Both starts must show in the events, in order and with nothing in between, such as a brief
  // "connecting".
  std::vector<std::string> published;
  for (const auto& e : server.events("channel:platform-state")) published.push_back(e["state"]["connection"]);
  EXPECT_EQ(published, (std::vector<std::string>{"unconfigured", "disconnected"}));
  EXPECT_EQ(server.call(net::HttpMethod::post, "/channels/whatsapp/registration/whatsapp/poll").error(),
            "WhatsApp 后台服务未启动")
      << "a disabled channel runs no client";
}

// Points the server's WhatsApp channel at a loopback service that plays one script per connection;
// connections beyond the scripts are served normally. Create it before the channel starts, or the
// client would not be given the fixture's address.
class WhatsappService {
 public:
  WhatsappService(ChannelServer& server, std::vector<tarvo::test::WaServiceFixture::Script> scripts)
      : certs_(tarvo::test::make_test_certificates(dir_.path())), fixture_(certs_, std::move(scripts)) {
    auto& slots = whatsapp_channel_slots(server.api());
    slots.service_url = fixture_.url();
    // The slot takes the certificate's PEM text, not its path. Without this anchor the client
    // could not verify the fixture's TLS certificate.
    slots.trust_anchors_pem = read_text_file(tarvo::test::trusted_test_ca());
  }
  tarvo::test::WaServiceFixture& fixture() { return fixture_; }

 private:
  // The order of these members matters: the certificates are written into dir_, and the fixture is
  // built from certs_, so each must exist before the next.
  tarvo::testing::TempDir dir_;
  tarvo::test::TestCertificates certs_;
  tarvo::test::WaServiceFixture fixture_;
};

TEST(WhatsappLifecycle, RegistrationPairsAndStoresTheAccountWithNobodyAllowed) {
  ChannelServer server;
  WhatsappService service(server, {});
  // A stored session and an allow list from an earlier pairing go; the backup stays.
  write_text_file(whatsapp_dir(server) / "session.db.bak", "old");
  ASSERT_TRUE(im::whatsapp::save_whatsapp_channel_config(whatsapp_dir(server) / "config.json",
                                               paired_record(std::vector<std::string>{"+1"})));
  // The reply comes back before the account is paired. Its deviceCode, "whatsapp", is the part of
  // the path that the poll below uses.
  auto begun = server.call(net::HttpMethod::post, "/channels/whatsapp/registration");
  ASSERT_EQ(begun.status, 200) << begun.text;
  EXPECT_EQ(begun.body(), (json{{"deviceCode", "whatsapp"},
                                {"expiresInSeconds", 60},
                                {"intervalSeconds", 2},
                                {"source", "whatsapp_web"},
                                {"userCode", ""},
                                {"verificationUri", ""},
                                {"verificationUriComplete", ""}}));
  // The new client has already opened its own session file by the time the reply arrives.
  EXPECT_TRUE(fs::exists(whatsapp_dir(server) / "session.db"));
  EXPECT_EQ(read_text_file(whatsapp_dir(server) / "session.db.bak"), "old");

  json status;
  // Pairing goes on in the background, so the route is polled until it reports success; on a
  // timeout the last status is printed.
  ASSERT_TRUE(tarvo::test::wait_until([&] {
    status = server.call(net::HttpMethod::post, "/channels/whatsapp/registration/whatsapp/poll").body();
    return status["state"] == "success";
  })) << status.dump();
  EXPECT_EQ(status["clientId"], "15550001111@s.whatsapp.net");
  // On success failReason carries the paired account as JSON inside a string. It is parsed before
  // comparing, so key order does not matter.
  EXPECT_EQ(
      json::parse(status["failReason"].get<std::string>()),
      (json{{"jid", "15550001111@s.whatsapp.net"}, {"kind", "whatsapp_success"}, {"push_name", "Fixture"}}));
  auto stored = im::whatsapp::load_whatsapp_channel_config(whatsapp_dir(server) / "config.json");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->jid, "15550001111@s.whatsapp.net");
  EXPECT_TRUE((*stored)->enabled);
  EXPECT_FALSE((*stored)->allow_from);
  // The connection state is waited for separately, as a successful pairing need not mean that
  // "connected" has been published yet.
  ASSERT_TRUE(tarvo::test::wait_until(
      [&] { return server.get("/channels/whatsapp").body()["connection"] == "connected"; }));

  // Taken while the client runs: this shared pointer keeps the connector alive after the channel
  // is switched off, so its reporter can still be called below.
  auto running = std::dynamic_pointer_cast<wa::WhatsappConnector>(
      server.run(running_connector(server.api_ptr(), connector::im::whatsapp::kWhatsappPlatform)));
  ASSERT_TRUE(running);
  ASSERT_EQ(server.call(net::HttpMethod::patch, "/channels/whatsapp/enabled", R"({"enabled":false})").status,
            200);
  EXPECT_EQ(server.call(net::HttpMethod::post, "/channels/whatsapp/registration/whatsapp/poll").error(),
            "WhatsApp 后台服务未启动");
  // The stopped client's reports reach nobody.
  const auto before = server.events("channel:platform-state").size();
  // Plays a report that arrives late from the old client. If it got through, a channel that is
  // switched off would show as connected.
  running->state_reporter(connector::im::shared::ChannelState::Connected, std::nullopt);
  EXPECT_EQ(server.events("channel:platform-state").size(), before);
  EXPECT_EQ(server.get("/channels/whatsapp").body()["connection"], "disconnected");
}

TEST(WhatsappLifecycle, ADroppedSocketIsReconnectedWithoutANewPairing) {
  ChannelServer server;
  // The script covers the first connection; the client's second attempt finds a service that keeps
  // the connection.
  WhatsappService service(server, {tarvo::test::WaServiceFixture::Script::drop});
  ASSERT_TRUE(im::whatsapp::save_whatsapp_channel_config(whatsapp_dir(server) / "config.json", paired_record()));
  auto api = server.api_ptr();
  // Brings the channel up from the stored record, with no registration call, so the later
  // connection cannot come from a new pairing.
  server.run(restore_platform_channel(api, connector::im::whatsapp::kWhatsappPlatform));
  ASSERT_TRUE(tarvo::test::wait_until(
      [&] { return server.get("/channels/whatsapp").body()["connection"] == "connected"; },
      std::chrono::seconds(30)));
  // One connection dropped and one kept. A third would mean that the client reconnected although
  // it was already connected.
  EXPECT_EQ(service.fixture().connections(), 2);
  // `service` is destroyed before `server`, so a client left running would lose its connection and
  // start to reconnect during teardown.
  server.run(stop_platform_channel(api, connector::im::whatsapp::kWhatsappPlatform));
}

// The service goes away mid-session after a pairing: the client comes back on its saved session (its hello
// names the account, the service shows no second QR code) and the stored pairing is left as it was.
TEST(WhatsappLifecycle, ALostSessionResumesOnTheSavedPairing) {
  using Script = tarvo::test::WaServiceFixture::Script;
  ChannelServer server;
  // The first connection pairs and is then cut, the second is dropped before its hello, and the
  // third is kept.
  WhatsappService service(server, {Script::pair_then_drop, Script::drop});
  auto begun = server.call(net::HttpMethod::post, "/channels/whatsapp/registration");
  ASSERT_EQ(begun.status, 200) << begun.text;
  // The third connection is waited for first: "connected" may already have been true on the first
  // one, before it was cut.
  ASSERT_TRUE(tarvo::test::wait_until([&] { return service.fixture().connections() >= 3; },
                                      std::chrono::seconds(30)));
  ASSERT_TRUE(tarvo::test::wait_until(
      [&] { return server.get("/channels/whatsapp").body()["connection"] == "connected"; }));
  // The single code belongs to the first connection; a second one would mean that the saved
  // session was not used.
  EXPECT_EQ(service.fixture().qr_codes(), 1);
  std::vector<json> hellos;
  for (const auto& frame : service.fixture().frames()) {
    // Parsing without exceptions turns a frame that is not JSON into a value that is no object,
    // and the check below skips it.
    auto parsed = json::parse(frame, nullptr, false);
    if (parsed.is_object() && parsed.value("type", "") == "hello") hellos.push_back(parsed);
  }
  ASSERT_EQ(hellos.size(), 2u) << "the dropped connection never got to its hello";
  // At the first hello no account is paired yet, so it names none. The next one names the account
  // and repeats the same deviceId, which shows that the session was resumed and not created anew.
  EXPECT_FALSE(hellos[0].contains("jid"));
  EXPECT_EQ(hellos[1]["jid"], "15550001111@s.whatsapp.net");
  EXPECT_EQ(hellos[1]["deviceId"], hellos[0]["deviceId"]);
  auto stored = im::whatsapp::load_whatsapp_channel_config(whatsapp_dir(server) / "config.json");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->jid, "15550001111@s.whatsapp.net");
  EXPECT_TRUE((*stored)->enabled);
  server.run(stop_platform_channel(server.api_ptr(), connector::im::whatsapp::kWhatsappPlatform));
}

}  // namespace
}  // namespace tarvo::web_api::test
