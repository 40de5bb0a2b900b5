// The share creation with the real content steps (the store's conversation, the package writer, the
// upload and the publish) against the loopback share service; the cancellation and stop/remove routes'
// refusals.
#include <fstream>
#include <thread>

#include "common/async/block_on.h"
#include "common/async/cancelled.h"
#include "common/async/select.h"

#include "plugin/skill/zip_reader.h"
#include "sharing/share_image_support.h"
#include "storage/file_store/file_records.h"
#include "storage/file_store/stored_message.h"
#include "web_api/conversations/conversation_route_support.h"
#include "web_api/share_routes_fixture.h"

namespace tarvo::web_api::test {
namespace {

using namespace std::chrono_literals;

// The reader opens a path, so the bytes go to a scratch file first. The temporary stream is closed
// at the end of its statement, which puts the whole archive on disk before it is opened. An entry
// that cannot be read is skipped and shows up as a missing name in the caller's comparison.
std::vector<std::string> zip_names(const std::string& bytes, const fs::path& scratch) {
  std::ofstream(scratch, std::ios::binary) << bytes;
  std::vector<std::string> names;
  auto reader = plugin::skill::ZipReader::open(scratch);
  EXPECT_TRUE(reader);
  if (!reader) return names;
  for (std::uint64_t i = 0; i < (*reader)->entry_count(); ++i)
    if (auto e = (*reader)->next()) names.push_back(e->name);
  fs::remove(scratch);
  return names;
}

class ShareCreateFlow : public ShareServerTest {
 protected:
  // Gives the server the default content builder, so these tests read the stored conversation and
  // write a real archive.
  std::shared_ptr<sharing::ShareContentBuilder> builder() override {
    return sharing::default_share_content_builder();
  }

  // A conversation of the signed-in user: a question and an answer that generated chart.png (JPEG bytes).
  void write_conversation() {
    // A failed ASSERT leaves only this helper, not the test that called it. candidate_ then stays
    // empty and the creation that follows runs without a valid file selection.
    auto store = require_login(api());
    ASSERT_TRUE(store);
    ASSERT_TRUE((*store)->ensure_conversation("c-1", "周报"));
    const fs::path folder = (*store)->root() / "conversations" / "c-1";
    fs::create_directories(folder / "out");
    // The bytes are JPEG although the name says png. The package test relies on this mismatch: its
    // asset must end in .jpg, which follows the content and not the name.
    sharing::make_test_image("jpeg", 40, 30, folder / "out" / "chart.png");
    storage::file_store::FileEntry e;
    e.id = "g1";
    e.source = "generated";
    e.file_name = "chart.png";
    // Relative to the conversation's folder, where the image was written just above.
    e.stored_path = "out/chart.png";
    e.file_type = "png";
    e.file_size = fs::file_size(folder / "out" / "chart.png");
    e.created_at = "2026-01-01T00:00:00Z";
    // Ties the file to the answer a1, which is inserted below and is among the messages that
    // create() selects.
    e.message_id = "a1";
    ASSERT_TRUE(storage::file_store::FileStore::write_file_index((*store)->root(), "c-1", {e}));
    ASSERT_TRUE((*store)->insert_message("u1", "c-1", "user", R"({"text":"画图"})", std::nullopt));
    ASSERT_TRUE((*store)->insert_message("a1", "c-1", "assistant", R"({"text":"好了"})", std::nullopt));
    // The candidate id is read from the draft route, as a client would get it, so the index and
    // both messages have to be stored before this request.
    auto draft = raw("GET", "/conversations/c-1/share-draft");
    ASSERT_EQ(draft.first, 200) << draft.second;
    candidate_ = json::parse(draft.second).at("candidates").at(0).at("candidateId").get<std::string>();
  }
  // The title has a space on each side so that the publishing test can see it trimmed.
  std::pair<int, std::string> create(const std::string& request_id) {
    const std::string body = json{
        {"requestId", request_id},
        {"title", " 周报 "},
        {"selectedMessageIds", {"u1", "a1"}},
        {"selectedCandidateIds",
         {candidate_}}}.dump();
    return raw("POST", "/conversations/c-1/shares", body);
  }
  std::vector<std::string> temp_leftovers() {
    std::vector<std::string> out;
    // With an error code, a tmp directory that does not exist gives an empty listing and no
    // exception, which counts as nothing left over.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(tarvo_home() / "tmp", ec))
      if (e.path().filename().string().starts_with("conversation-share")) out.push_back(e.path().string());
    return out;
  }

  std::string candidate_;
};

TEST_F(ShareCreateFlow, PublishesTheRealPackageWithItsProgress) {
  sign_in();
  write_conversation();
  // Opened before the creation starts, so that the first packaging events are not missed.
  auto ws = events_socket();
  auto [status, answer] = create("real-1");
  ASSERT_EQ(status, 200) << answer;
  const auto item = json::parse(answer);
  EXPECT_EQ(item.at("id"), "sh-1");
  EXPECT_EQ(item.at("title"), "周报");
  auto zip = shares_->uploaded("sh-1");
  ASSERT_TRUE(zip);
  // The names are compared in archive order: the snapshot, the manifest, then the asset. The
  // scratch file lies directly in the home directory, outside the tmp directory that
  // temp_leftovers() searches.
  EXPECT_EQ(zip_names(*zip, tarvo_home() / "check.zip"),
            (std::vector<std::string>{"snapshot.json", "manifest.json", "assets/asset-001/content.jpg"}));
  EXPECT_EQ(temp_leftovers(), std::vector<std::string>{});
  EXPECT_EQ(registry_->size(), 0u);
  const auto size = std::to_string(zip->size());
  std::vector<std::string> seen;
  for (const auto& e : progress_events(ws)) {
    EXPECT_EQ(e.at("requestId"), "real-1");
    seen.push_back(e.at("stage").get<std::string>() + " " + std::to_string(e.at("bytesSent").get<long>()) +
                   "/" + std::to_string(e.at("totalBytes").get<long>()));
  }
  // The least possible run is two packaging events, an upload report at zero, one at the full
  // size, and the publishing event.
  ASSERT_GE(seen.size(), 5u);
  // Two packaging events, at most one upload report for each whole percentage from 0 to 100, which
  // makes 101, and one publishing event.
  EXPECT_LE(seen.size(), 2u + 101u + 1u);
  EXPECT_EQ(seen[0], "packaging 0/0");
  EXPECT_EQ(seen[1], "packaging " + size + "/" + size);
  EXPECT_EQ(seen[2], "uploading 0/" + size);
  EXPECT_EQ(seen[seen.size() - 2], "uploading " + size + "/" + size);
  EXPECT_EQ(seen.back(), "publishing " + size + "/" + size);
}

TEST_F(ShareCreateFlow, AnUploadUrlOnAnotherPortOrClosedSharingLeaveNothing) {
  sign_in();
  write_conversation();
  tarvo::test::HttpTestServer other;
  // The upload address now leads to a second server on another port. The creation has to refuse
  // it, delete the share it had already opened in the cloud, and send that second server nothing.
  shares_->set_upload_server(&other);
  auto [status, answer] = create("port-1");
  EXPECT_EQ(status, 422);
  EXPECT_EQ(error_of(answer), "服务端返回了不受信任的分享上传地址");
  EXPECT_EQ(shares_->count("DELETE", "/v1/conversation-shares/sh-1"), 1u);
  EXPECT_TRUE(other.requests().empty());
  EXPECT_EQ(temp_leftovers(), std::vector<std::string>{});

  // A 404 for the capabilities means that sharing is not offered, so the creation ends with the
  // closed text, not with an HTTP error.
  shares_->set_capabilities_status(404);
  EXPECT_EQ(error_of(create("port-2").second), "当前环境尚未开放对话分享");
  EXPECT_EQ(temp_leftovers(), std::vector<std::string>{});
  EXPECT_EQ(registry_->size(), 0u);
}

TEST_F(ShareCreateFlow, StaleSelectionsAreRefusedWithTheirText) {
  sign_in();
  write_conversation();
  const auto post = [this](json messages, json files) {
    return error_of(raw("POST", "/conversations/c-1/shares",
                        json{{"requestId", "sel-1"},
                             {"title", "t"},
                             {"selectedMessageIds", messages},
                             {"selectedCandidateIds", files}}
                            .dump())
                        .second);
  };
  EXPECT_EQ(post({"u1", "u1"}, json::array()), "选择的对话消息包含重复项");
  EXPECT_EQ(post({"nope"}, json::array()), "选择的对话消息已失效：nope");
  EXPECT_EQ(post({"u1"}, {"file:x"}), "分享文件候选已失效：file:x");
  EXPECT_EQ(post({"u1"}, {candidate_, candidate_}), "选择的分享文件包含重复项");
  EXPECT_EQ(temp_leftovers(), std::vector<std::string>{});
  // The selections are refused before a share is opened in the cloud, so there is nothing to take
  // back there.
  EXPECT_TRUE(shares_->share_ids().empty());
}

// A creation whose HTTP request is abandoned is dropped mid-way; its registry entry must go with it, or
// such creations would fill the registry for good.
TEST_F(ShareCreateFlow, ADroppedCreationLeavesNoEntry) {
  sign_in();
  write_conversation();
  shares_->set_capabilities_delay(std::chrono::minutes(5));  // the creation waits here until dropped
  CancelToken drop;
  // Cancels once the creation is seen waiting for the capabilities. After 20 seconds it cancels
  // anyway, so a creation that never asks makes the test fail and not hang.
  std::thread watcher([&] {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (shares_->count("GET", "/v1/conversation-shares/capabilities") == 0 &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    drop.cancel();
  });
  CreateConversationShareRequest request{"dropped-1", "标题", {"u1"}, {}};
  // The service is called directly because the test has to drop the creation itself. The
  // cancellation is listed first, so index 0 below means that it won and the unfinished creation
  // was discarded.
  auto raced =
      server_->run(async::select_biased(async::cancelled(drop), service_->create_share("c-1", request)));
  // The watcher holds references to locals of this test, so it must end before they go out of
  // scope.
  watcher.join();
  // Shows that the creation was dropped half-way, after it had started its cloud call, and not
  // before it ran.
  EXPECT_EQ(shares_->count("GET", "/v1/conversation-shares/capabilities"), 1u);
  EXPECT_EQ(raced.index(), 0u);
  EXPECT_FALSE(registry_->contains("dropped-1"));
  EXPECT_EQ(registry_->size(), 0u);
}

class ShareCancelFlow : public ShareServerTest {};

TEST_F(ShareCancelFlow, BadIdsTouchNothingAndTwoCancelsLeaveOneEntry) {
  // There is no sign-in yet, so the answer about the id also shows that the id is checked before
  // the account. The encoded slash keeps that id within one path segment.
  for (const std::string& id :
       {std::string("bad.id"), std::string(129, 'x'), std::string("a%2Fb"), std::string("a%20b")}) {
    SCOPED_TRACE(id);
    auto [status, body] = raw("DELETE", "/conversation-share-requests/" + id);
    EXPECT_EQ(status, 422);
    EXPECT_EQ(error_of(body), "分享请求 ID 无效");
  }
  EXPECT_EQ(registry_->size(), 0u);
  sign_in();
  EXPECT_EQ(raw("DELETE", "/conversation-share-requests/twice-1").second, "null");
  EXPECT_EQ(raw("DELETE", "/conversation-share-requests/twice-1").second, "null");
  // The second cancellation finds the entry of the first and adds none, yet both are passed on to
  // the cloud, as the count of two below shows.
  EXPECT_EQ(registry_->size(), 1u);
  EXPECT_EQ(shares_->count("DELETE", "/v1/conversation-shares/requests/twice-1"), 2u);
}

class ShareStopRemove : public ShareServerTest {};

TEST_F(ShareStopRemove, DottedOrSlashedIdsAreRefusedBeforeTheAccount) {
  for (const std::string& id : {std::string("a.b"), std::string("a%2Fb"), std::string(129, 's')}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(error_of(raw("DELETE", "/conversation-shares/" + id).second), "分享 ID 无效");
    EXPECT_EQ(error_of(raw("DELETE", "/conversation-share-records/" + id).second), "分享 ID 无效");
  }
  // No account is signed in here, but the refusals name the id, so it is checked first and the
  // cloud is not asked.
  EXPECT_TRUE(shares_->requests().empty());
  // Stopping a share the cloud no longer has is done; removing a record it does not have is not.
  sign_in();
  shares_->set_stop_status(404);
  shares_->set_remove_status(404);
  EXPECT_EQ(raw("DELETE", "/conversation-shares/gone-1").second, "null");
  EXPECT_EQ(error_of(raw("DELETE", "/conversation-share-records/gone-1").second),
            "移除分享记录失败：HTTP 404 Not Found");
}

}  // namespace
}  // namespace tarvo::web_api::test
