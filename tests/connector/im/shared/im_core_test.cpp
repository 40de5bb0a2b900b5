// The IM channel core's own pieces: the connector interface's defaults and error texts, the session
// router's file rows, the de-duplication set and backoff, and attachments with the turn text.
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/async/block_on.h"
#include "common/async/runtime.h"
#include "common/async/task.h"
#include "connector/im/dingtalk/platform_id.h"
#include "connector/im/feishu/platform_id.h"
#include "connector/im/shared/im_attachments.h"
#include "connector/im/shared/im_connector.h"
#include "connector/im/shared/inbound_helpers.h"
#include "connector/im/shared/session_router.h"
#include "connector/im/telegram/platform_id.h"
#include "connector/im/wecom/platform_id.h"
#include "connector/im/whatsapp/platform_id.h"
#include "im_test_support.h"
#include "llm/llm_test_support.h"
#include "storage/file_store/file_store.h"
#include "storage/file_store/paths.h"
#include "storage/path_ids.h"
#include "support/checked_runtime.h"
#include "support/im/recording_connector.h"
#include "support/test_home.h"

namespace tarvo::connector::im {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

using ImCore = im_test::RuntimeHomeTest;

using ImConnectorCore = ImCore;
using ImSessionRouter = ImCore;
using ImDedupBackoff = ImCore;
using ImAttachmentText = ImCore;

TEST_F(ImConnectorCore, ErrorsDisplayTheirKindsTexts) {
  EXPECT_EQ(shared::ConnectorError::transient("t").display(), "transient error: t");
  EXPECT_EQ(shared::ConnectorError::auth_expired("a").display(), "auth expired / kicked: a");
  EXPECT_EQ(shared::ConnectorError::fatal("f").display(), "fatal: f");
  EXPECT_EQ(shared::ConnectorError::shutdown_requested().display(), "shutdown requested");
  EXPECT_EQ(shared::ConnectorError::not_supported("x").display(), "not supported: x");
  EXPECT_EQ(shared::ConnectorError::fatal("say \"hi\"").debug(), R"(Fatal("say \"hi\""))");
  EXPECT_EQ(shared::ConnectorError::shutdown_requested().debug(), "ShutdownRequested");
}

TEST_F(ImConnectorCore, DefaultOperationsRefuseRegistrationAndStopAtOnceTwice) {
  auto connector = std::make_shared<test::RecordingConnector>(connector::im::wecom::kWecomPlatform);
  auto begin = run(connector->begin_registration());
  ASSERT_FALSE(begin);
  EXPECT_EQ(begin.error().display(), "not supported: begin_registration");
  for (const char* code : {"", "dev-1"}) {
    auto poll = run(connector->poll_registration(code));
    ASSERT_FALSE(poll);
    EXPECT_EQ(poll.error().display(), "not supported: poll_registration");
  }
  EXPECT_TRUE(run(connector->stop()));
  EXPECT_TRUE(run(connector->stop()));
  EXPECT_EQ(connector->capabilities(),
            (shared::ImConnectorCapabilities{.formats_markdown = true,
                                             .receives_files = true,
                                             .group_chats = true,
                                             .private_chats = true,
                                             .sign_in = shared::ImSignIn::BotToken}));
  EXPECT_EQ(shared::im_connector_capabilities(connector::im::dingtalk::kDingtalkPlatform),
            shared::im_connector_capabilities(connector::im::feishu::kFeishuPlatform));
}

TEST_F(ImConnectorCore, TheInboundStreamEndsWhenItsSendersAreGone) {
  auto [tx, stream] = shared::make_inbound_stream();
  shared::ImInboundMessage m;
  m.message_id = "m1";
  ASSERT_TRUE(run(tx.send(m)));
  { auto gone = std::move(tx); }
  auto first = run(stream.next());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->message_id, "m1");
  EXPECT_FALSE(run(stream.next()));
}

TEST_F(ImSessionRouter, FileRowsLoadMigrateOrKeepAsTheirVersionSays) {
  auto store = storage::file_store::FileStore::open(root() / "store");
  ASSERT_TRUE(store) << store.error().full_text();
  struct Case {
    const char* what;
    std::optional<std::string> file;  // none: missing
    std::size_t deleted;              // of the three conversations c1..c3
    bool migration_line;
    bool rewritten;        // the file is the empty current one afterwards
    std::size_t sessions;  // in the loaded state
  };
  const Case cases[] = {
      {"missing", std::nullopt, 0, false, true, 0},
      {"v1 with 3 entries", R"({"schemaVersion":1,"sessions":{"a":"c1","b":"c2","c":"c3"}})", 3, true, true,
       0},
      {"no version", R"({"sessions":{"a":"c1"},"extra":true})", 1, true, true, 0},
      {"v1 empty", R"({"schemaVersion":1,"sessions":{}})", 0, false, true, 0},
      {"not JSON", "{not json", 0, false, true, 0},
      {"duplicate member", R"({"schemaVersion":2,"schemaVersion":2})", 0, false, true, 0},
      {"v2", R"({"schemaVersion":2,"sessions":{"a":"c1","b":"c2"},"unknown":1})", 0, false, false, 2},
      {"v2 as array", R"([2,{"a":"c1"}])", 0, false, false, 1},
      {"v3 untouched", R"({"schemaVersion":3,"sessions":{"a":"c1","b":"c2","c":"c3"}})", 0, false, false, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* id : {"c1", "c2", "c3"}) ASSERT_TRUE((*store)->ensure_conversation(id, "t"));
    const fs::path path = shared::im_sessions_path(root() / "channels", connector::im::whatsapp::kWhatsappPlatform);
    fs::remove(path);
    if (c.file) write_text(path, *c.file);
    llm::testing::AppLog log;
    auto state = shared::load_sessions_state(path, store->get());
    ASSERT_TRUE(state) << state.error().full_text();
    EXPECT_EQ(state->sessions.size(), c.sessions);
    EXPECT_EQ(state->conversation_ids.size(), c.sessions ? state->conversation_ids.size() : 0u);
    std::size_t gone = 0;
    for (const char* id : {"c1", "c2", "c3"})
      gone += fs::exists(storage::file_store::conversation_dir((*store)->root(),
                                                               *storage::ConversationId::parse(id)))
                  ? 0
                  : 1;
    EXPECT_EQ(gone, c.deleted);
    auto lines = log.lines_with("[channel] migrating sessions.json v");
    EXPECT_EQ(lines.size(), c.migration_line ? 1u : 0u);
    if (c.deleted == 3) {
      ASSERT_EQ(
          log.lines_with("[channel] migrating sessions.json v1 \u2192 v2, dropping 3 legacy conversations")
              .size(),
          1u);
    }
    const std::string after = read_text(path);
    if (c.rewritten)
      EXPECT_EQ(after, "{\n  \"schemaVersion\": 2,\n  \"sessions\": {}\n}");
    else
      EXPECT_EQ(after, *c.file);
  }
}

TEST_F(ImSessionRouter, SavedStateReadsBackAndANewerFileIsNeverWritten) {
  const fs::path path = shared::im_sessions_path(root() / "channels", connector::im::telegram::kTelegramPlatform);
  shared::SessionsState state;
  state.path = path;
  state.insert(shared::im_session_key(true, "tg-bot", "42"), "conv-1");
  state.insert(shared::im_session_key(false, "tg-bot", "a:b"), "conv-2");
  ASSERT_TRUE(shared::save_sessions_state(state));
  EXPECT_EQ(read_text(path),
            "{\n  \"schemaVersion\": 2,\n  \"sessions\": {\n    \"group:tg-bot:a:b\": \"conv-2\",\n"
            "    \"private:tg-bot:42\": \"conv-1\"\n  }\n}");
  auto back = shared::load_sessions_state(path, nullptr);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->sessions, state.sessions);
  EXPECT_EQ(back->conversation_ids, (std::set<std::string>{"conv-1", "conv-2"}));
  for (const auto& e : fs::directory_iterator(path.parent_path()))
    EXPECT_EQ(e.path().filename(), "sessions.json") << "a temporary file was left";

  shared::SessionsState newer = state;
  newer.schema_version = 3;
  EXPECT_FALSE(shared::save_sessions_state(newer));
  EXPECT_EQ(read_text(path).find("\"schemaVersion\": 2"), 4u);
  EXPECT_EQ(shared::im_session_key(true, "whatsapp", "123"), "private:whatsapp:123");
  EXPECT_EQ(shared::im_session_key(false, "whatsapp", "123"), "group:whatsapp:123");
}

TEST_F(ImDedupBackoff, SetIsEmptiedWholeAtCapacityAndEmptyIdsAlwaysPass) {
  shared::InboundDedup dedup;
  EXPECT_TRUE(run(shared::dedup_check_and_insert(dedup, "a")));
  EXPECT_FALSE(run(shared::dedup_check_and_insert(dedup, "a")));
  EXPECT_TRUE(run(shared::dedup_check_and_insert(dedup, "")));
  EXPECT_TRUE(run(shared::dedup_check_and_insert(dedup, "")));
  EXPECT_EQ(dedup.ids.size(), 1u);
  struct Case {
    const char* what;
    std::string next;
  };
  for (const Case& c : {Case{"a new id", "fresh"}, Case{"a repeated id", "id-7"}}) {
    SCOPED_TRACE(c.what);
    dedup.ids.clear();
    for (int i = 0; i < 5000; ++i) dedup.ids.insert("id-" + std::to_string(i));
    EXPECT_TRUE(run(shared::dedup_check_and_insert(dedup, c.next)));
    EXPECT_EQ(dedup.ids, (std::unordered_set<std::string>{c.next}));
    EXPECT_TRUE(run(shared::dedup_check_and_insert(dedup, "id-1"))) << "an id seen before the emptying is new again";
  }
}

TEST_F(ImDedupBackoff, DelaysFollowTheScheduleAndResetStartsOver) {
  shared::ReconnectBackoff backoff;
  std::vector<long> seen;
  for (int i = 0; i < 6; ++i) seen.push_back(shared::next_reconnect_delay(backoff).count());
  EXPECT_EQ(seen, (std::vector<long>{5, 15, 30, 60, 60, 60}));
  backoff.reset();
  EXPECT_EQ(shared::next_reconnect_delay(backoff).count(), 5);
}

TEST_F(ImAttachmentText, ImageKindsByFirstRuleThatMatches) {
  using K = shared::DetectedImageKind;
  struct Case {
    const char* what;
    std::string header;
    std::string name;
    std::optional<std::string> mime;
    K kind;
  };
  const Case cases[] = {
      {"JPEG magic", "\xFF\xD8\xFF\xE0", "x.bin", std::nullopt, K::Jpeg},
      {"PNG magic", std::string("\x89PNG\r\n\x1A\n", 8), "x", std::nullopt, K::Png},
      {"GIF87a over a PNG type", "GIF87a....", "x", "image/png", K::Gif},
      {"GIF89 too short", "GIF89", "x.webp", std::nullopt, K::Webp},
      {"WebP", std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "x", std::nullopt, K::Webp},
      {"RIFF too short", std::string("RIFF\x10\0\0\0WEB", 11), "x", std::nullopt, K::None},
      {"svg tag", "  <SVG xmlns=", "x.png", std::nullopt, K::Svg},
      {"xml prolog", "\n <?xml version", "x", std::nullopt, K::Svg},
      {"jpg type in capitals", "abc", "x", "  IMAGE/JPG ", K::Jpeg},
      {"other type, extension", "abc", "photo.JPEG", "text/plain", K::Jpeg},
      {"svg extension", "abc", "a.svg", std::nullopt, K::Svg},
      {"nothing", "abc", "notes", std::nullopt, K::None},
  };
  for (const auto& c : cases) EXPECT_EQ(shared::detect_image_kind(c.header, c.name, c.mime), c.kind) << c.what;
}

TEST_F(ImAttachmentText, RecordsFromTheFilesBytes) {
  const fs::path png = root() / "a.bin";
  write_text(png, std::string("\x89PNG\r\n\x1A\n", 8) + "rest");
  auto image = shared::build_im_attachment("1", "a.bin", png.string(), 12, true, "bin", "application/pdf");
  EXPECT_EQ(image.kind, "image");
  EXPECT_EQ(image.file_type, "image");
  EXPECT_EQ(image.mime_type, "image/png");
  const fs::path svg = root() / "b.svg";
  write_text(svg, "<svg></svg>");
  auto as_file = shared::build_im_attachment("2", "b.svg", svg.string(), 11, true, "svg", std::nullopt);
  EXPECT_EQ(as_file.kind, "file");
  EXPECT_EQ(as_file.file_type, "svg");
  EXPECT_FALSE(as_file.mime_type);
  auto as_image = shared::build_im_attachment("3", "b.svg", svg.string(), 11, false, "svg", std::nullopt);
  EXPECT_EQ(as_image.kind, "image");
  EXPECT_FALSE(as_image.mime_type);
  auto missing =
      shared::build_im_attachment("4", "gone.txt", (root() / "gone.txt").string(), 0, true, "txt", "text/plain");
  EXPECT_EQ(missing.kind, "file");
  EXPECT_EQ(missing.mime_type, "text/plain");
}

TEST_F(ImAttachmentText, TurnTextRows) {
  runtime::chat::ChatAttachmentRef image;
  image.kind = "image";
  image.file_name = "p.png";
  image.file_path = "C:\\in\\p.png";
  runtime::chat::ChatAttachmentRef file;
  file.kind = "file";
  file.file_name = "r.pdf";
  file.file_path = "/tmp/r.pdf";
  EXPECT_EQ(shared::compose_im_turn_text(true, "A", "", {}, {}), "");
  EXPECT_EQ(shared::compose_im_turn_text(false, "A", "", {}, {}), "[A]:");
  EXPECT_EQ(shared::compose_im_turn_text(false, "A", "hi", {}, {}), "[A]: hi");
  EXPECT_EQ(shared::compose_im_turn_text(true, "A", "hi", {image, file}, {"x.doc", "y.zip"}),
            "hi\n\n![p.png](<file:///C:/in/p.png>)\n\n[附件: r.pdf](<file:///tmp/r.pdf>)\n\n"
            "[注意：以下附件下载失败，未能加载：x.doc, y.zip]");
}

}  // namespace
}  // namespace tarvo::connector::im
