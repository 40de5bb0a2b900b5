// Reply delivery against the loopback Bot API: only the first chunk replies to the target, a refused chunk
// turns the rest into one plain message, a vanished reply target and a rate limit are repeated once, a
// too-big or vanished file becomes a notice while the next file still goes, and a preview is edited into
// the final reply or, when the edit is refused, replaced by new messages.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "connector/im/shared/im_test_support.h"
#include "connector/im/telegram/api.h"
#include "connector/im/telegram/sender.h"
#include "support/im/telegram_bot_fixture.h"

namespace tarvo::connector::im::telegram {
namespace {

namespace fs = std::filesystem;
using test::TelegramFault;
using FK = TelegramFault::Kind;

class TelegramDelivery : public im_test::RuntimeHomeTest {
 protected:
  void SetUp() override {
    RuntimeHomeTest::SetUp();
    auto built = build_telegram_api_client(fixture_.token(), fixture_.base_url());
    ASSERT_TRUE(built) << built.error().full_text();
    api_ = *built;
  }
  fs::path make_file(const std::string& name, std::uintmax_t size = 3) {
    fs::path p = home() / "files" / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << std::string(std::min<std::uintmax_t>(size, 3), 'x');
    if (size > 3) fs::resize_file(p, size);  // sparse: nothing is written
    return p;
  }
  std::string three_chunks() {
    return std::string(3500, 'a') + "\n\n" + std::string(3500, 'b') + "\n\n" + std::string(3500, 'c');
  }
  test::TelegramBotFixture fixture_;
  std::shared_ptr<TelegramApi> api_;
};

TEST_F(TelegramDelivery, OnlyTheFirstChunkRepliesAndAttachmentsReplyToIt) {
  const fs::path file = make_file("a.txt");
  auto first = run(telegram_send_rendered_chunks(77, api_, three_chunks() + "\n" + file.string(), 5));
  ASSERT_TRUE(first) << first.error().text;
  auto messages = fixture_.bodies("sendMessage");
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0]["reply_to_message_id"], 77);
  EXPECT_FALSE(messages[1].contains("reply_to_message_id"));
  EXPECT_FALSE(messages[2].contains("reply_to_message_id"));
  for (auto& m : messages) EXPECT_EQ(m["parse_mode"], "HTML");
  auto documents = fixture_.bodies("sendDocument");
  ASSERT_EQ(documents.size(), 1u);
  EXPECT_EQ(documents[0]["chat_id"], "5");
  EXPECT_EQ(documents[0]["document"], "a.txt");
  EXPECT_EQ(documents[0]["reply_to_message_id"], std::to_string(**first));
}

TEST_F(TelegramDelivery, ParseErrorOnTheSecondChunkSendsTheWholeReplyOncePlain) {
  fixture_.script("sendMessage", TelegramFault::of(FK::Pass));
  fixture_.script("sendMessage", TelegramFault::of(FK::BadRequest, "can't parse entities: bad tag"));
  const fs::path file = make_file("b.txt");
  const std::string reply = "**x** " + three_chunks() + "\n" + file.string();
  auto first = run(telegram_send_rendered_chunks(9, api_, reply, 5));
  ASSERT_TRUE(first) << first.error().text;
  auto messages = fixture_.bodies("sendMessage");
  ASSERT_EQ(messages.size(), 3u);  // chunk 1, the refused chunk 2, the plain text; no chunk 3
  EXPECT_FALSE(messages[2].contains("parse_mode"));
  EXPECT_FALSE(messages[2].contains("reply_to_message_id"));
  EXPECT_EQ(messages[2]["text"], "x " + three_chunks() + "\n\xF0\x9F\x93\x8E b.txt");
  auto documents = fixture_.bodies("sendDocument");
  ASSERT_EQ(documents.size(), 1u);
  EXPECT_EQ(documents[0]["reply_to_message_id"], std::to_string(**first));
}

TEST_F(TelegramDelivery, RepeatsAfterAMissingReplyTargetOrARateLimitUntilTheAttemptsAreSpent) {
  struct Case {
    const char* name;
    std::vector<TelegramFault> faults;
    bool ok;
    std::string error;
    std::size_t calls;
  };
  const std::vector<Case> cases = {
      {"reply gone", {TelegramFault::of(FK::BadRequest, "Replied message NOT found")}, true, "", 2},
      {"other bad request",
       {TelegramFault::of(FK::BadRequest, "chat not found")},
       false,
       "bad request: Bad Request: chat not found",
       1},
      {"rate limited once", {TelegramFault::rate_limited(0)}, true, "", 2},
      {"rate limited twice", {TelegramFault::rate_limited(0), TelegramFault::rate_limited(0)}, true, "", 3},
      {"rate limited past the attempts of a 5xx",
       std::vector<TelegramFault>(kTelegramSendAttempts, TelegramFault::rate_limited(0)), true, "",
       kTelegramSendAttempts + 1},
      {"rate limited on every attempt",
       std::vector<TelegramFault>(kTelegramRateLimitedAttempts, TelegramFault::rate_limited(0)), false,
       "rate limited; retry after ", kTelegramRateLimitedAttempts},
      {"forbidden is not repeated", {TelegramFault::of(FK::Forbidden, "bot was blocked")}, false, "", 1},
  };
  for (const auto& c : cases) {
    test::TelegramBotFixture fixture;
    auto api = *build_telegram_api_client(fixture.token(), fixture.base_url());
    for (auto& f : c.faults) fixture.script("sendMessage", f);
    auto sent = run(telegram_send_html(3, api, "<b>x</b>", 5));
    ASSERT_EQ(sent.has_value(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(sent.error().text.rfind(c.error, 0), 0u) << c.name << ": " << sent.error().text;
    }
    auto bodies = fixture.bodies("sendMessage");
    ASSERT_EQ(bodies.size(), c.calls) << c.name;
    if (std::string(c.name) == "reply gone") {
      EXPECT_FALSE(bodies[1].contains("reply_to_message_id"));
    }
  }
}

TEST_F(TelegramDelivery, EditsRepeatAfterARateLimitAndCountUnchangedAsDone) {
  fixture_.script("editMessageText", TelegramFault::rate_limited(0));
  EXPECT_TRUE(run(telegram_edit_message(api_, 5, 10, "<b>x</b>", "x")));
  EXPECT_EQ(fixture_.bodies("editMessageText").size(), 2u);

  fixture_.script("editMessageText", TelegramFault::of(FK::BadRequest, "message is not modified: same"));
  EXPECT_TRUE(run(telegram_edit_message(api_, 5, 10, "<b>x</b>", "x")));
  EXPECT_EQ(fixture_.bodies("editMessageText").size(), 3u);

  fixture_.script("editMessageText", TelegramFault::of(FK::BadRequest, "can't parse entities"));
  EXPECT_TRUE(run(telegram_edit_message(api_, 5, 10, "<b>x", "x")));
  auto edits = fixture_.bodies("editMessageText");
  ASSERT_EQ(edits.size(), 5u);
  EXPECT_EQ(edits[4]["text"], "x");
  EXPECT_FALSE(edits[4].contains("parse_mode"));
}

TEST_F(TelegramDelivery, FilesThatCannotGoBecomeNoticesAndTheNextStillGoes) {
  const fs::path big = make_file("big.bin", 60ull * 1024 * 1024);
  const fs::path gone = make_file("gone.txt");
  const fs::path next = make_file("next.txt");
  const fs::path odd = make_file(std::string("odd\xFF.txt"));
  fs::remove(gone);
  std::vector<TelegramReplyAttachment> files = {
      {big, "r", "big.bin"}, {gone, "r", "gone.txt"}, {odd, "r", "odd"}, {next, "r", "next.txt"}};
  run_void(telegram_send_attachments(4, api_, files, 5));
  auto notices = fixture_.bodies("sendMessage");
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0]["text"], "\xF0\x9F\x93\x8E big.bin 太大未上传（60.0MB > 50.0MB 上限）");
  EXPECT_EQ(notices[1]["text"], "\xF0\x9F\x93\x8E gone.txt 发送失败");
  for (auto& n : notices) EXPECT_EQ(n["reply_to_message_id"], 4);
  auto documents = fixture_.bodies("sendDocument");
  ASSERT_EQ(documents.size(), 2u);
  EXPECT_EQ(documents[0]["document"], "file.bin");
  EXPECT_EQ(documents[1]["document"], "next.txt");
}

TEST_F(TelegramDelivery, FinalizeEditsThePreviewOrFallsBackToNewMessages) {
  // With a preview: the edit carries chunk 0, the rest follow without a reply target.
  ASSERT_TRUE(run(telegram_finalize_draft(50, 9, api_, three_chunks(), 5)));
  auto edits = fixture_.bodies("editMessageText");
  ASSERT_EQ(edits.size(), 1u);
  EXPECT_EQ(edits[0]["message_id"], 50);
  EXPECT_EQ(edits[0]["text"], std::string(3500, 'a'));
  auto messages = fixture_.bodies("sendMessage");
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_FALSE(messages[0].contains("reply_to_message_id"));

  // An empty reply keeps the preview as it is.
  ASSERT_TRUE(run(telegram_finalize_draft(50, 9, api_, "  \n", 5)));
  EXPECT_EQ(fixture_.bodies("editMessageText").size(), 1u);

  // A refused edit: every chunk again as new messages, the first replying to the target.
  fixture_.script("editMessageText", TelegramFault::of(FK::BadRequest, "message to edit not found"));
  ASSERT_TRUE(run(telegram_finalize_draft(50, 9, api_, three_chunks(), 5)));
  messages = fixture_.bodies("sendMessage");
  ASSERT_EQ(messages.size(), 5u);
  EXPECT_EQ(messages[2]["reply_to_message_id"], 9);

  // A forbidden bot: the error, nothing more sent.
  fixture_.script("editMessageText", TelegramFault::of(FK::Forbidden, "bot was blocked by the user"));
  auto refused = run(telegram_finalize_draft(50, 9, api_, three_chunks(), 5));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, TelegramSendErrorKind::Forbidden);
  EXPECT_EQ(fixture_.bodies("sendMessage").size(), 5u);
}

}  // namespace
}  // namespace tarvo::connector::im::telegram
