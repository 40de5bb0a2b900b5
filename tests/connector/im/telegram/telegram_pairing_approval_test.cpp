// The pairing store on a manual clock over its real file, and the approval buttons against the loopback
// Bot API: who may press, what a press answers, and what is left for a second press.
#include <gtest/gtest.h>

#include <set>

#include "common/async/manual_clock.h"
#include "common/json.h"
#include "connector/im/shared/im_test_support.h"
#include "connector/im/telegram/approval_callback.h"
#include "connector/im/telegram/pairing_store.h"
#include "storage/fs_atomic.h"
#include "storage/text_io.h"
#include "support/im/telegram_bot_fixture.h"
#include "support/log_capture.h"
#include "telegram_test_support.h"

namespace tarvo::connector::im::telegram {
namespace {

using namespace std::chrono_literals;

class TelegramPairingStore : public im_test::RuntimeHomeTest {
 protected:
  std::filesystem::path file() const { return root() / "channels" / "telegram" / "pending-pairings.json"; }
  PairingStore bound() {
    PairingStore s(clock_);
    s.bind_path(file());
    return s;
  }
  nlohmann::json saved() {
    auto text = storage::read_text_file(file());
    EXPECT_TRUE(text);
    auto j = parse_json(text ? *text : "");
    EXPECT_TRUE(j) << (text ? *text : "");
    return j ? *j : nlohmann::json();
  }
  async::ManualClock clock_;
};

TEST_F(TelegramPairingStore, CodesUseTheAlphabetOnly) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto code = generate_pairing_code();
    ASSERT_EQ(code.size(), 8u);
    for (char c : code) ASSERT_NE(kPairingAlphabet.find(c), std::string_view::npos) << code;
    seen.insert(code);
  }
  EXPECT_GT(seen.size(), 190u);
}

TEST_F(TelegramPairingStore, ExpiryInstantStillAcceptedThenPurged) {
  auto store = bound();
  auto made = run(store.create_pairing());
  ASSERT_TRUE(made);
  EXPECT_EQ(saved()["pendingPairings"].size(), 1u);
  clock_.advance(300s);  // now == expiry
  Pairer p{5, "Ann", std::nullopt, 5, clock_.wall_now()};
  EXPECT_EQ(run(store.attach_pairer(made->code, p)), AttachOutcome::Attached);
  auto other = p;
  other.user_id = 6;
  EXPECT_EQ(run(store.attach_pairer(made->code, other)), AttachOutcome::TakenByOther);
  EXPECT_EQ(run(store.attach_pairer(made->code, p)), AttachOutcome::AlreadyAttached);
  // The save at the expiry instant leaves it out; listing purges it from memory.
  EXPECT_EQ(saved(), nlohmann::json::parse(R"({"schemaVersion":1,"pendingPairings":[]})"));
  EXPECT_TRUE(run(store.list_pairings()).empty());
  EXPECT_FALSE(run(store.take_pairing(made->code)));
}

TEST_F(TelegramPairingStore, FileRoundTripsAndDamagedFilesLoadEmpty) {
  auto store = bound();
  auto a = run(store.create_pairing());
  auto b = run(store.create_pairing());
  ASSERT_TRUE(a && b);
  Pairer p{5, "Ann", std::string("ann"), 55, std::chrono::system_clock::time_point(1767000000123ms)};
  EXPECT_EQ(run(store.attach_pairer(a->code, p)), AttachOutcome::Attached);
  auto j = saved();
  ASSERT_EQ(j["pendingPairings"].size(), 2u);
  for (auto& e : j["pendingPairings"]) {
    if (e["code"] == a->code) {
      EXPECT_EQ(e["attachedUser"]["attachedAt"], "2025-12-29T09:20:00.123+00:00");
      EXPECT_EQ(e["attachedUser"]["chatId"], 55);
      EXPECT_EQ(e["expiresAtUnixMillis"].get<std::int64_t>() - e["createdAtUnixMillis"].get<std::int64_t>(),
                300000);
    } else {
      EXPECT_FALSE(e.contains("attachedUser"));
    }
  }
  auto loaded = run(PairingStore::load_from_disk(file(), clock_));
  auto live = run(loaded.list_pairings());
  ASSERT_EQ(live.size(), 2u);
  loaded.bind_path(file());
  auto taken = run(loaded.take_pairing(a->code));
  ASSERT_TRUE(taken && taken->pairer);
  EXPECT_EQ(taken->pairer->username, "ann");
  EXPECT_EQ(saved()["pendingPairings"].size(), 1u);

  testing::ProcessLog log("app_lib::connector::im::telegram");
  for (const char* damaged : {"{\"schemaVersion\":1,\"pendingPairings\":[{\"code\":\"A\",\"code\":\"B\"}]}",
                              "{\"pendingPairings\":[]}", "{\"schemaVersion\":1,"}) {
    SCOPED_TRACE(damaged);
    ASSERT_TRUE(storage::write_atomic(file(), damaged));
    auto empty = run(PairingStore::load_from_disk(file(), clock_));
    EXPECT_TRUE(run(empty.list_pairings()).empty());
  }
  EXPECT_EQ(log.messages_with("[telegram-pairing] load_from_disk parse error: ").size(), 3u);
}

class TelegramApprovalButtons : public im_test::RuntimeHomeTest {
 protected:
  void SetUp() override {
    RuntimeHomeTest::SetUp();
    api_ = *build_telegram_api_client(fixture_.token(), fixture_.base_url());
    state_ = std::make_shared<ApprovalState>(api_, clock_);
  }
  TgCallbackQuery press(const std::string& data, std::int64_t user, std::int64_t chat) {
    TgCallbackQuery q;
    q.id = "cb-" + std::to_string(++presses_);
    q.from.id = user;
    q.data = data;
    TgMessage m;
    m.chat = {chat, "private"};
    q.message = m;
    return q;
  }
  std::string card(std::int64_t chat, std::int64_t user) {
    PendingApproval entry;
    entry.session_id = "s1";
    entry.ask_id = "ask-1";
    auto token = run(send_approval_card(state_, chat, user, "  ", entry));
    EXPECT_TRUE(token);
    return token ? *token : "";
  }
  std::vector<nlohmann::json> answers() { return fixture_.bodies("answerCallbackQuery"); }
  test::TelegramBotFixture fixture_;
  async::ManualClock clock_;
  std::shared_ptr<TelegramApi> api_;
  std::shared_ptr<ApprovalState> state_;
  int presses_ = 0;
};

// The approval card is read like an answer: emphasis shows bold, and a card the platform's HTML parser
// refuses goes again as plain text without the stars.
using ImChannelTexts = TelegramApprovalButtons;

TEST_F(ImChannelTexts, ApprovalCardsRenderTheirMarkdown) {
  PendingApproval entry;
  entry.session_id = "s1";
  entry.ask_id = "ask-1";
  ASSERT_TRUE(run(send_approval_card(state_, 5, 5, "运行 **PowerShell** 命令？", entry)));
  auto html = fixture_.bodies("sendMessage").at(0);
  EXPECT_EQ(html["parse_mode"], "HTML");
  EXPECT_EQ(html["text"], "运行 <b>PowerShell</b> 命令？");

  fixture_.script("sendMessage", test::TelegramFault::of(test::TelegramFault::Kind::BadRequest,
                                                         "can't parse entities: unsupported start tag"));
  ASSERT_TRUE(run(send_approval_card(state_, 5, 5, "运行 **PowerShell** 命令？", entry)));
  auto bodies = fixture_.bodies("sendMessage");
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_FALSE(bodies[2].contains("parse_mode"));
  EXPECT_EQ(bodies[2]["text"], "运行 PowerShell 命令？");
  EXPECT_TRUE(bodies[2].contains("reply_markup")) << "the buttons stay";
}

TEST_F(TelegramApprovalButtons, CardCarriesThreeButtonsRenderedAsHtml) {
  auto token = card(5, 5);
  EXPECT_EQ(token.size(), 16u);
  auto body = fixture_.bodies("sendMessage").at(0);
  // The card goes through the answers' Markdown-to-HTML path.
  EXPECT_EQ(body["parse_mode"], "HTML");
  EXPECT_EQ(body["text"], "需要你确认后才能继续。");
  auto rows = body["reply_markup"]["inline_keyboard"];
  EXPECT_EQ(rows[0][0]["text"], "本次允许");
  EXPECT_EQ(rows[0][1]["callback_data"], "tarvo:ask:" + token + ":allow_always");
  EXPECT_EQ(rows[1][0]["text"], "拒绝");
}

TEST_F(TelegramApprovalButtons, HandMadeDataIsIgnored) {
  for (const char* data : {"tarvo:ask:x", "tarvo:ask:x:allow:y", "tarvo:ask: :allow", "tarvo:ask:x:Allow",
                           "other:ask:x:allow", ""}) {
    EXPECT_FALSE(parse_approval_callback_data(data)) << data;
  }
  EXPECT_EQ(parse_approval_callback_data("tarvo:ask: t1 :always")->first, "t1");
  EXPECT_EQ(parse_approval_callback_data("tarvo:ask:t1:allow_always")->second, ApprovalDecision::Always);
  run_void(handle_approval_callback(press("tarvo:ask:x:nope", 5, 5), state_, nullptr));
  EXPECT_TRUE(answers().empty());
}

TEST_F(TelegramApprovalButtons, ForeignPressThenOwnerThenSecondPress) {
  auto token = card(5, 5);
  std::vector<std::tuple<std::string, ApprovalDecision>> resolved;
  state_->resolver = [&resolved](std::string session, std::string ask,
                                 ApprovalDecision d) -> async::Task<Result<ApprovalResolution>> {
    resolved.emplace_back(session + "/" + ask, d);
    co_return ApprovalResolution{ApprovalResolution::Kind::Submitted, {}};
  };
  run_void(handle_approval_callback(press("tarvo:ask:" + token + ":allow_always", 6, 5), state_, nullptr));
  run_void(handle_approval_callback(press("tarvo:ask:" + token + ":allow_always", 5, 5), state_, nullptr));
  run_void(handle_approval_callback(press("tarvo:ask:" + token + ":allow", 5, 5), state_, nullptr));
  auto a = answers();
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[0]["text"], "这个审批按钮不属于当前会话。");
  EXPECT_EQ(a[0]["show_alert"], true);
  EXPECT_EQ(a[1]["text"], "已提交审批");
  EXPECT_EQ(a[1]["show_alert"], false);
  EXPECT_EQ(a[2]["text"], "审批已失效");
  ASSERT_EQ(resolved.size(), 1u);
  EXPECT_EQ(std::get<0>(resolved[0]), "s1/ask-1");
  EXPECT_EQ(std::get<1>(resolved[0]), ApprovalDecision::Always);
  auto cleared = fixture_.requests("editMessageReplyMarkup");
  ASSERT_EQ(cleared.size(), 1u);
  EXPECT_EQ(cleared[0].body.find("reply_markup"), std::string::npos);
}

TEST_F(TelegramApprovalButtons, ExpiredAndEvictedEntries) {
  auto token = card(5, 5);
  clock_.advance(1800s);
  run_void(handle_approval_callback(press("tarvo:ask:" + token + ":deny", 5, 5), state_, nullptr));
  EXPECT_EQ(answers().back()["text"], "审批已失效");
  // At the cap the entry that expires first makes room.
  {
    auto guard = run(state_->registry_lock.lock());
    for (std::size_t i = 0; i < kApprovalCapacity; ++i) {
      PendingApproval e;
      e.expiry = clock_.now() + std::chrono::seconds(100 + i);
      state_->registry["k" + std::to_string(i)] = e;
    }
  }
  auto fresh = card(5, 5);
  EXPECT_EQ(state_->registry.size(), kApprovalCapacity);
  EXPECT_FALSE(state_->registry.contains("k0"));
  EXPECT_TRUE(state_->registry.contains("k1"));
  EXPECT_TRUE(state_->registry.contains(fresh));
  clock_.advance(200s);
  EXPECT_EQ(run(sweep_expired_approvals(state_)), 100u);  // k1..k100 (k0 was evicted)
}

TEST_F(TelegramApprovalButtons, PairingRepliesByOutcome) {
  auto channels = root() / "channels";
  telegram_test::store_allowlist(channels, {9});
  PairingStore store(clock_);
  auto made = run(store.create_pairing());
  ASSERT_TRUE(made);
  TgUser ann{5, false, "Ann", std::nullopt};
  TgUser bob{6, false, "Bob", std::nullopt};
  TgUser paired{9, false, "Cy", std::nullopt};
  run_void(handle_pairing_start(paired, 9, made->code, channels, store, api_));
  run_void(handle_pairing_start(ann, 5, std::nullopt, channels, store, api_));
  run_void(handle_pairing_start(ann, 5, made->code, channels, store, api_));
  run_void(handle_pairing_start(ann, 5, made->code, channels, store, api_));
  run_void(handle_pairing_start(bob, 6, made->code, channels, store, api_));
  run_void(handle_pairing_start(bob, 6, std::string("NOPE2345"), channels, store, api_));
  std::vector<std::string> texts;
  for (auto& b : fixture_.bodies("sendMessage")) texts.push_back(b["text"]);
  EXPECT_EQ(texts,
            (std::vector<std::string>{
                "你已配对，可以直接发送消息。", "请回到 Tarvo 桌面端重新生成配对二维码并扫描。",
                "✓ 等待 Tarvo 桌面端批准你的连接请求…", "✓ 等待 Tarvo 桌面端批准你的连接请求…",
                "该配对码已被其他用户使用，请重新生成。", "配对码已失效，请回到 Tarvo 桌面端重新生成。"}));
}

}  // namespace
}  // namespace tarvo::connector::im::telegram
