// Posting a message: the checks of the run body and its attachments, the queued message it becomes, and
// whether it starts at once or waits.
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/json_record.h"
#include "logging/log_level.h"
#include "runtime/pending/chat_attachment_ref.h"
#include "runs_fixture.h"
#include "storage/file_store/file_store.h"
#include "storage/file_store/store_config.h"
#include "storage/tarvo_home.h"
#include "support/log_capture.h"
#include "web_api/agent_runtimes/agent_slots.h"
#include "web_api/api_core.h"
#include "web_api/runs/run_attachments.h"
#include "web_api/runs/run_slots.h"

namespace tarvo::web_api::runs_test {
namespace {

// Occupies the conversation in the run registry, so the queue keeps what is posted to it.
void occupy(RunsHarness& h, const std::string& conversation_id) {
  // The run is only registered, under the id "other-run", and nothing here ever ends it, so the
  // conversation stays busy for the rest of the test. ASSERT_TRUE needs a function returning void,
  // and on failure it leaves this helper but not the test that called it.
  ASSERT_TRUE(
      runtime::run::begin_conversation_run(*agent_slots(*h.api()).run_registry, conversation_id, "other-run"));
}

// Gives each test a directory of its own with the three kinds of path an attachment can meet: a
// real file, a folder, and a link whose target does not exist. Tests build a valid attachment from
// these and spoil one part of it.
class RunCreation : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary stream is closed at the end of the statement, so the bytes are on disk before
    // any test body runs. Ten characters are written to agree with the fileSize of 10 that
    // attachment() sends.
    std::ofstream(dir_.path() / "x.txt") << "0123456789";
    fs::create_directories(dir_.path() / "folder");
    // "gone" is never created, so the link itself exists while following it fails. That is a
    // different case from a path with nothing at it.
    fs::create_symlink(dir_.path() / "gone", dir_.path() / "dangling");
  }
  // Everything except the path is fixed and valid, so when a test changes one key or the path, a
  // refusal can be put down to that change. The path is not checked here, which lets callers pass
  // relative or missing ones.
  nlohmann::json attachment(const std::string& path) const {
    return {{"id", "a1"}, {"fileName", "x.txt"}, {"filePath", path}, {"kind", "file"}, {"fileSize", 10},
            {"fileType", "txt"}};
  }
  std::string file() const { return (dir_.path() / "x.txt").string(); }
  tarvo::testing::TempDir dir_;
};

// Accepted rows are judged by the mode that reaches the queue, refused rows by the start of the
// error text and an empty queue. A row that sends only a reasoning mode still expects
// "fullAccess", the permission used when the body names none.
TEST_F(RunCreation, ModesAreExactNamesOrSingleKeyObjectsWithNull) {
  RunsHarness h;
  struct Row {
    const char* name;
    nlohmann::json body;
    int status;
    std::string permission;  // expected queued mode, or the error prefix
    std::optional<std::string> reasoning;
  };
  const Row rows[] = {
      {"string", {{"permissionMode", "fullAccess"}}, 200, "fullAccess", std::nullopt},
      {"object with null", {{"permissionMode", {{"fullAccess", nullptr}}}}, 200, "fullAccess", std::nullopt},
      {"accept edits", {{"permissionMode", "acceptEdits"}}, 200, "acceptEdits", std::nullopt},
      {"null is the default", {{"permissionMode", nullptr}}, 200, "fullAccess", std::nullopt},
      {"deep reasoning", {{"reasoningMode", "deep"}}, 200, "fullAccess", "deep"},
      {"wrong case", {{"permissionMode", "FullAccess"}}, 422, "unknown variant `FullAccess`", std::nullopt},
      {"number", {{"permissionMode", 1}}, 422, "invalid type", std::nullopt},
      {"object with a value", {{"permissionMode", {{"plan", 1}}}}, 422, "invalid type", std::nullopt},
      {"object with two keys", {{"permissionMode", {{"plan", nullptr}, {"default", nullptr}}}}, 422, "invalid",
       std::nullopt},
      {"wrong-case reasoning", {{"reasoningMode", "Deep"}}, 422, "unknown variant `Deep`", std::nullopt},
  };
  int n = 0;
  for (const auto& row : rows) {
    // Each row gets its own conversation ("modes-0", "modes-1" and so on), so the queue sizes
    // checked below count that row's message alone. It must be occupied before the post, or an
    // accepted message could start instead of staying in the queue to be read.
    const std::string conv = "modes-" + std::to_string(n++);
    occupy(h, conv);
    nlohmann::json body = row.body;
    // The content is the same for all rows, which leaves the mode as the one thing that can cause
    // a 422.
    body["content"] = "hi";
    int status = 0;
    auto answer = h.post_run(conv, body, &status);
    EXPECT_EQ(status, row.status) << row.name << ": " << answer.dump();
    auto queued = run_slots(*h.api()).pending_queue->pending_items_snapshot(conv);
    if (row.status != 200) {
      // rfind with position 0 can match only at the very start, so a result of 0 means "begins
      // with". The row "invalid type" therefore accepts any wording after those two words.
      EXPECT_EQ(answer.at("error").get<std::string>().rfind(row.permission, 0), 0u) << row.name << answer.dump();
      EXPECT_TRUE(queued.empty()) << row.name;
      continue;
    }
    ASSERT_EQ(queued.size(), 1u) << row.name;
    EXPECT_EQ(answer.at("status"), "queued");
    // The queued value is encoded back to its wire name before comparing. Both "fullAccess" and
    // {"fullAccess": null} must come out as "fullAccess" here, which shows that the two spellings
    // are read as the same mode.
    EXPECT_EQ(nlohmann::json(encode(queued[0].permission_mode)), row.permission) << row.name;
    // A row without a reasoning mode demands an unset field, not some default value: the queue
    // must keep "not chosen" apart from a choice.
    if (row.reasoning)
      EXPECT_EQ(nlohmann::json(encode(*queued[0].reasoning_mode)), *row.reasoning);
    else
      EXPECT_FALSE(queued[0].reasoning_mode.has_value());
  }
}

// The first message is posted before config.json exists and the second after it is written, on the
// same running server. The settings must therefore be looked up for each post and not just once at
// start-up.
TEST_F(RunCreation, TheDefaultModeFollowsTheSettingsAndNamesAreTrimmed) {
  RunsHarness h;
  occupy(h, "c1");
  auto first = h.post_run("c1", {{"content", " hi "}, {"agentName", "  analyst "}, {"clientMessageId", "  "}});
  const fs::path root = core(*h.api()).store_resolver->file_store()->root();
  // The stored value is acceptEdits, yet the second message is queued as Default. An acceptEdits
  // sent in the body itself is queued as acceptEdits, so the setting and the request field do not
  // follow the same mapping.
  ASSERT_TRUE(storage::file_store::write_store_config_map(root / "config.json", {{"defaultPermissionMode", "acceptEdits"}}));
  auto second = h.post_run("c1", {{"content", "again"}});
  auto queued = run_slots(*h.api()).pending_queue->pending_items_snapshot("c1");
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_EQ(queued[0].permission_mode, runtime::run::PermissionMode::FullAccess) << "no settings file";
  // Trimming is selective: the text keeps its blanks, the agent name loses them, and a client
  // message id of blanks alone counts as not sent.
  EXPECT_EQ(queued[0].text, " hi ");
  EXPECT_EQ(queued[0].agent_name, "analyst");
  EXPECT_FALSE(queued[0].client_message_id.has_value());
  EXPECT_EQ(queued[0].id, first.at("runId"));
  EXPECT_EQ(queued[1].permission_mode, runtime::run::PermissionMode::Default) << "a default other than fullAccess";
  EXPECT_TRUE(std::holds_alternative<runtime::events::turn_origin::App>(queued[0].origin));
  // Answer keys in order, a version 4 id, a queued record under it.
  EXPECT_EQ(first.dump().rfind(R"({"conversationId":"c1","runId":")", 0), 0u) << first.dump();
  // A UUID in text form is 36 characters long with its dashes. Index 14 follows a group of 8, a
  // dash, a group of 4 and another dash (8+1+4+1), which is where the version digit stands.
  EXPECT_EQ(first.at("runId").get<std::string>().size(), 36u);
  EXPECT_EQ(first.at("runId").get<std::string>()[14], '4');
  EXPECT_NE(first.at("runId"), second.at("runId"));
  auto record = h.record(first.at("runId"));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->at("status"), "queued");
  EXPECT_TRUE(record->at("completedAt").is_null());
}



// The remote client has to pair first: the pairing request yields a session cookie, and the
// message is posted with that cookie on top of the tunnel headers. A plain post to the same
// conversation follows, so both origins can be compared in one queue.
TEST_F(RunCreation, AMessageThroughTheTunnelIsMarkedRemote) {
  HarnessOptions options;
  // The host and the pairing token set here are the ones the requests below send; change them
  // together.
  options.remote_access =
      RemoteAccessState{"https://quiet-river.trycloudflare.com", "quiet-river.trycloudflare.com", "pairing-token-0123456789", false};
  RunsHarness h(options);
  occupy(h, "c1");
  const std::vector<std::pair<std::string, std::string>> tunnel = {
      {"Host", "quiet-river.trycloudflare.com"}, {"cf-connecting-ip", "203.0.113.7"}, {"cf-ray", "8a1b-AMS"}};
  auto paired = h.post_json("/api/v1/remote/session", R"({"pairingToken":"pairing-token-0123456789"})", tunnel);
  ASSERT_EQ(paired.status(), 200) << paired.body;
  auto headers = tunnel;
  // A Set-Cookie header carries attributes after the first semicolon, while a Cookie header takes
  // just the name=value pair, so the rest is cut off. Without a semicolon find gives npos and
  // substr keeps the whole value.
  const std::string cookie = paired.headers().get("set-cookie").value_or("");
  headers.emplace_back("Cookie", cookie.substr(0, cookie.find(';')));
  auto remote = h.post_json("/api/v1/conversations/c1/runs", R"({"content":"from the phone"})", headers);
  ASSERT_EQ(remote.status(), 200) << remote.body;
  (void)h.post_run("c1", {{"content", "from the desktop"}});
  auto queued = run_slots(*h.api()).pending_queue->pending_items_snapshot("c1");
  // The two posts are made one after the other, so index 0 is the remote message and index 1 the
  // desktop one.
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<runtime::events::turn_origin::RemoteWeb>(queued[0].origin));
  EXPECT_TRUE(std::holds_alternative<runtime::events::turn_origin::App>(queued[1].origin));
}

// Runs without a server: each value goes through deserialize_ChatAttachmentRef and, if that
// succeeds, through validate_run_attachment_path. The first step refuses wrong shapes and types,
// the second refuses names and paths, and each row expects the text of whichever step stops it.
TEST_F(RunCreation, ReadingAndCheckingFollowTheirTables) {
  struct Row {
    const char* name;
    nlohmann::json value;
    std::string error;  // "" accepted; else the message, or its prefix ending in "*"
  };
  // Builds a one-element list with a single key replaced. A discarded json value is the signal to
  // remove the key, because null could not serve: it would leave the key present with a null
  // value.
  auto with = [&](const char* key, nlohmann::json v) {
    auto a = attachment(file());
    if (v.is_discarded())
      a.erase(key);
    else
      a[key] = v;
    return nlohmann::json::array({a});
  };
  const nlohmann::json gone = nlohmann::json::value_t::discarded;
  // The data home's uploads, whose files the start's clean-up may have removed under a page's chip.
  storage::register_data_home_dir(dir_.path() / "home");
  // This path lies under the registered home's uploads folder and is never created. It must give
  // the message asking for a new upload, while nope.txt, equally missing but outside that folder,
  // gives the operating system's error.
  const fs::path removed_upload = storage::registered_data_home_dir() / "uploads" / "2026" / "gone.txt";
  const Row rows[] = {
      {"good file", nlohmann::json::array({attachment(file())}), ""},
      {"array form", nlohmann::json::array({{"a1", "x.txt", file(), "file", 10, "txt", nullptr, nullptr}}), ""},
      {"folder", nlohmann::json::array({attachment((dir_.path() / "folder").string())}), ""},
      {"unknown key ignored", with("thumbnail", "data:..."), ""},
      {"blanks around the path", nlohmann::json::array({attachment("  " + file() + " ")}), ""},
      {"not an array", nlohmann::json::object(), "invalid type: map*"},
      {"fileType missing", with("fileType", gone), "missing field `fileType`"},
      {"negative size", with("fileSize", -1), "invalid value*"},
      {"fractional size", with("fileSize", 1.5), "invalid type*"},
      {"short array", nlohmann::json::array({{"a1", "x.txt"}}), "invalid length 2*"},
      {"blank file name", with("fileName", "   "), "附件缺少本机文件路径"},
      {"relative path", nlohmann::json::array({attachment("data/x.txt")}), "附件必须使用本机绝对路径"},
      {"missing file", nlohmann::json::array({attachment((dir_.path() / "nope.txt").string())}),
       "附件路径不可用: No such file or directory (os error 2)"},
      {"an upload the start removed", nlohmann::json::array({attachment(removed_upload.string())}),
       "附件「x.txt」已不存在：上传的文件已被清理，请重新添加"},
      {"dangling link", nlohmann::json::array({attachment((dir_.path() / "dangling").string())}),
       "附件路径不可用: *"},
      {"good then bad", nlohmann::json::array({attachment(file()), attachment("rel")}), "附件必须使用本机绝对路径"},
  };
  for (const auto& row : rows) {
    std::string error;
    auto read = deserialize_ChatAttachmentRef(row.value);
    if (!read) {
      // A failed read leaves nothing to validate, so the path check sits in the other branch and
      // runs only on a list that was read.
      error = read.error().message();
    } else if (auto checked = validate_run_attachment_path(*read); !checked) {
      error = checked.error().message;
    }
    // The empty string has to be handled before the next branch, since calling back() on an empty
    // string is undefined.
    if (row.error.empty()) {
      EXPECT_EQ(error, "") << row.name;
    } else if (row.error.back() == '*') {
      EXPECT_EQ(error.rfind(row.error.substr(0, row.error.size() - 1), 0), 0u) << row.name << ": " << error;
    } else {
      EXPECT_EQ(error, row.error) << row.name;
    }
  }
  // Validation accepts a path with blanks around it, as a row above shows, but the conversion does
  // not store a trimmed one. Whoever reads the queued path later has to allow for the blanks.
  auto kept = to_pending_attachments(*deserialize_ChatAttachmentRef(nlohmann::json::array({attachment("  " + file())})));
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].file_path, "  " + file()) << "the path is kept as sent";
  EXPECT_EQ(kept[0].size_bytes, 10u);
  EXPECT_FALSE(kept[0].mime.has_value());
  EXPECT_FALSE(kept[0].compression_state.has_value());
}

// The paths need not exist, because this test reads and converts attachments without validating
// them. A given name is trimmed; if nothing is left, the last component of the path is used, with
// a backslash accepted as a separator too.
TEST_F(RunCreation, AnAttachmentKeepsTheNameTheUserGaveItThroughTheQueue) {
  // A picture is sent as its prepared copy under a generated name; the message shows the picture's own.
  struct Row {
    const char* given;
    const char* path;
    const char* shown;
  };
  const Row rows[] = {
      {"红色方块.png", "/data/chat_attachments/chat-image-1-ab12cd34.png", "红色方块.png"},
      {"  报告.pdf ", "/data/uploads/u1/报告.pdf", "报告.pdf"},
      {"", "/data/uploads/u1/plain.txt", "plain.txt"},
      {"   ", "C:\\Users\\me\\notes.md", "notes.md"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    auto value = attachment(row.path);
    value["fileName"] = row.given;
    auto kept = to_pending_attachments(*deserialize_ChatAttachmentRef(nlohmann::json::array({value})));
    ASSERT_EQ(kept.size(), 1u);
    // Through pending.json and back, as a restart reads the queue.
    const nlohmann::json stored = tarvo::encode(kept[0]);
    auto read = tarvo::decode<runtime::events::PendingAttachment>(stored);
    ASSERT_TRUE(read) << read.error().message();
    // The name is checked only after storing and reading back, so it does not matter at which step
    // a blank name is replaced, as long as the shown name is right at the end.
    EXPECT_EQ(runtime::pending::chat_attachment_from_pending(*read).file_name, row.shown);
  }
  // A queue written before names were kept reads as the path's last component.
  auto older = tarvo::decode<runtime::events::PendingAttachment>(
      nlohmann::json{{"id", "a1"}, {"filePath", "/data/chat_attachments/chat-image-1-ab12cd34.png"}});
  // The older record has just an id and a path, so decoding must go on accepting entries in which
  // the remaining fields are absent.
  ASSERT_TRUE(older) << older.error().message();
  EXPECT_EQ(runtime::pending::chat_attachment_from_pending(*older).file_name, "chat-image-1-ab12cd34.png");
}

// Two bodies are refused for different reasons, then a good one is posted to the same
// conversation. The final size of 1 shows that the refusals left nothing behind and did not block
// the conversation.
TEST_F(RunCreation, ARefusedAttachmentQueuesAndRecordsNothing) {
  RunsHarness h;
  occupy(h, "c1");
  int status = 0;
  auto answer = h.post_run("c1", {{"content", "hi"}, {"attachments", {attachment("rel/x")}}}, &status);
  EXPECT_EQ(status, 422);
  // The whole body is compared, so the answer may hold no other key, such as a run id.
  EXPECT_EQ(answer, (nlohmann::json{{"error", "附件必须使用本机绝对路径"}}));
  auto null_list = h.post_json("/api/v1/conversations/c1/runs", R"({"content":"hi","attachments":null})");
  EXPECT_EQ(null_list.head.status, 422) << "null attachments are refused by the request body";
  EXPECT_TRUE(run_slots(*h.api()).pending_queue->pending_items_snapshot("c1").empty());
  auto good = h.post_run("c1", {{"content", "hi"}, {"attachments", {attachment(file())}}}, &status);
  EXPECT_EQ(status, 200);
  auto queued = run_slots(*h.api()).pending_queue->pending_items_snapshot("c1");
  ASSERT_EQ(queued.size(), 1u);
  ASSERT_EQ(queued[0].attachments.size(), 1u);
  EXPECT_EQ(queued[0].attachments[0].file_path, file());
}

// The turn is put on hold before the first post, so it cannot finish early and let the second
// message start at once. That makes "running" then "queued" certain and not a matter of timing.
TEST_F(RunCreation, AFreeConversationRunsAndTheNextMessageWaitsItsTurn) {
  RunsHarness h;
  h.make_conversation("c1");
  (void)h.turns().hold("c1");
  int status = 0;
  auto first = h.post_run("c1", {{"content", "one"}}, &status);
  ASSERT_EQ(status, 200) << first.dump();
  EXPECT_EQ(first.at("status"), "running");
  // The record is read without waiting: it must already have its status by the time the post is
  // answered.
  EXPECT_EQ(h.record(first.at("runId"))->at("status"), "running");
  auto second = h.post_run("c1", {{"content", "two"}});
  EXPECT_EQ(second.at("status"), "queued");
  EXPECT_EQ(h.record(second.at("runId"))->at("status"), "queued");
  // The turn itself begins separately from the answer, so its arrival is waited for before
  // requests()[0] is read.
  ASSERT_TRUE(tarvo::test::wait_until([&] { return h.turns().count() == 1; }));
  EXPECT_EQ(h.turns().requests()[0].text, "one");
  EXPECT_EQ(h.turns().requests()[0].message_id, first.at("runId"));
  h.turns().release("c1");
  EXPECT_TRUE(h.wait_status(first.at("runId"), "succeeded"));
  // The queue drains the waiting message through the same start; its record becomes running, then ends.
  tarvo::testing::ProcessLog log;
  // The result is kept instead of asserted at once, so the captured log can be added to the
  // failure output before the fatal check on the count ends the test.
  bool drained = h.wait_status(second.at("runId"), "succeeded");
  EXPECT_TRUE(drained);
  if (!drained) {
    for (const auto& r : log.records()) ADD_FAILURE() << r.target << " " << r.message;
  }
  // Exactly two turns: a message drained from the queue twice would make this 3.
  ASSERT_EQ(h.turns().count(), 2u);
  EXPECT_EQ(h.turns().requests()[1].message_id, second.at("runId"));
}

// Either order of arrival is allowed. One post must win and run; the loser may be queued or told
// that the conversation is busy, depending on how far the winner had got. Each thread writes its
// own array slot, and the slots are read after both joins.
TEST_F(RunCreation, TwoSimultaneousPostsNeverMakeTwoRuns) {
  RunsHarness h;
  h.make_conversation("c1");
  (void)h.turns().hold("c1");
  nlohmann::json answers[2];
  int statuses[2] = {0, 0};
  std::thread a([&] { answers[0] = h.post_run("c1", {{"content", "a"}}, &statuses[0]); });
  std::thread b([&] { answers[1] = h.post_run("c1", {{"content", "b"}}, &statuses[1]); });
  a.join();
  b.join();
  // Valid outcomes are 1 running with 1 queued, or 1 running with 1 busy. Two winners would give
  // running 2, and an unexpected status falls into no counter, so the sums catch that as well.
  int running = 0, queued = 0, busy = 0;
  for (int i = 0; i < 2; ++i) {
    if (statuses[i] == 200 && answers[i].at("status") == "running") ++running;
    if (statuses[i] == 200 && answers[i].at("status") == "queued") ++queued;
    if (statuses[i] == 422 && answers[i].at("error") == "该对话正在处理中") ++busy;
  }
  EXPECT_EQ(running, 1) << answers[0].dump() << answers[1].dump();
  EXPECT_EQ(queued + busy, 1) << answers[0].dump() << answers[1].dump();
  ASSERT_TRUE(tarvo::test::wait_until([&] { return h.turns().count() == 1; }));
  auto active = nlohmann::json::parse(h.get("/api/v1/runs/active").body);
  EXPECT_EQ(active, nlohmann::json::array({"c1"}));
  h.turns().release("c1");
  for (int i = 0; i < 2; ++i) {
    // A refused post has no runId to follow, so only accepted ones are waited for.
    if (statuses[i] == 200) { EXPECT_TRUE(h.wait_status(answers[i].at("runId"), "succeeded")); }
  }
}

TEST_F(RunCreation, AMessageToARunWaitingForConfirmationIsRefused) {
  RunsHarness h;
  occupy(h, "c1");
  {
    // The inner scope drops the registry lock before the post, so the test does not hold it while
    // the server handles the request. at() relies on occupy having registered "c1".
    auto guard = runtime::run::lock_run_registry(*agent_slots(*h.api()).run_registry);
    guard->at("c1").state = runtime::run::RunState::SuspendedForHuman;
  }
  int status = 0;
  auto answer = h.post_run("c1", {{"content", "hi"}}, &status);
  EXPECT_EQ(status, 422);
  // An occupied conversation normally queues a message, as the tests above rely on. The suspended
  // state alone turns the same post into a refusal.
  EXPECT_EQ(answer.at("error"), "当前操作正在等待你的确认，请先完成确认");
  EXPECT_TRUE(run_slots(*h.api()).pending_queue->pending_items_snapshot("c1").empty());
}

}  // namespace
}  // namespace tarvo::web_api::runs_test
