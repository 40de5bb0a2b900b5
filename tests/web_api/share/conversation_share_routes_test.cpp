/*
 * Drives the conversation share routes over HTTP against a scripted share service and scripted
 * conversation content. A test sets what the cloud or the content answers, sends a request with
 * raw(), then compares the answer with the requests the cloud saw and the entries left in the
 * registry of creations. Refusals are therefore checked by what did not happen as well as by their
 * text. Two orders matter: sign_in() comes before any call that needs an account, and the event
 * socket is opened before the creation whose progress it collects.
 */
#include "web_api/share/conversation_share_routes.h"

#include <thread>

#include "web_api/api_core.h"
#include "web_api/share_routes_fixture.h"

namespace tarvo::web_api::test {
namespace {

using namespace std::chrono_literals;

// A cloud record without messageCount, assetCount, sizeBytes and revokedAt.
const std::string kItem =
    R"({"id":"s1","clientConversationId":"c1","title":"T","shareUrl":"https://x/s1","status":"active","createdAt":"2025-01-01"})";
// The same record as the route answers it: the absent counts become 0, the absent revokedAt
// becomes null, and the keys stand in the route's own order.
const std::string kItemOut =
    R"({"id":"s1","clientConversationId":"c1","title":"T","shareUrl":"https://x/s1","status":"active","messageCount":0,"assetCount":0,"sizeBytes":0,"createdAt":"2025-01-01","revokedAt":null})";

// ---------------------------------------------------------------------------------------------------------
class ShareRecordRoutes : public ShareServerTest {};

TEST_F(ShareRecordRoutes, ListUnwrapsEveryWrappingAndWritesTheTenKeysInOrder) {
  sign_in();
  // A record with all ten keys and one more, which must not reach the answer.
  const std::string full =
      R"({"id":"s2","clientConversationId":"c1","title":"U","shareUrl":"u","status":"revoked","messageCount":3,"assetCount":1,"sizeBytes":99,"createdAt":"a","revokedAt":"b","extra":1})";
  // The cloud may send the list bare, under items, under data, or under items inside data. Each
  // form must give the same plain array.
  struct Case {
    std::string cloud;
    std::string answer;
  };
  const Case cases[] = {
      {R"({"data":{"items":[)" + kItem + "]}}", "[" + kItemOut + "]"},
      {"[" + kItem + "," + full + "]",
       "[" + kItemOut +
           R"(,{"id":"s2","clientConversationId":"c1","title":"U","shareUrl":"u","status":"revoked","messageCount":3,"assetCount":1,"sizeBytes":99,"createdAt":"a","revokedAt":"b"}])"},
      {R"({"items":[]})", "[]"},
      {R"({"data":[]})", "[]"},
      {R"({"data":{"items":[]}})", "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cloud);
    shares_->set_list(200, c.cloud);
    auto [status, body] = raw("GET", "/conversation-shares");
    EXPECT_EQ(status, 200);
    // Compared as text, not as parsed JSON, because the order of the keys is part of what is
    // checked.
    EXPECT_EQ(body, c.answer);
  }
}

// Blankness is judged without the surrounding spaces, but a filter that is not blank is sent with
// them: +abc+ reads as the text abc with a space on each side and goes out as +abc+ again. Two
// encoded spaces count as no filter.
TEST_F(ShareRecordRoutes, TheFilterIsSentUntrimmedAndOnlyWhenNotBlank) {
  sign_in();
  struct Case {
    const char* query;
    const char* sent;  // the query the cloud saw
  };
  const Case cases[] = {
      {"?conversationId=c1", "clientConversationId=c1"},
      {"?conversationId=+abc+", "clientConversationId=+abc+"},
      {"?conversationId=%20%20", ""},
      {"?conversationId=", ""},
      {"", ""},
      {"?other=1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const auto before = shares_->requests().size();
    EXPECT_EQ(raw("GET", std::string("/conversation-shares") + c.query).first, 200);
    auto seen = shares_->requests();
    // Exactly one new request, so the last one seen belongs to this row.
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back().query, c.sent);
    EXPECT_EQ(seen.back().header("authorization").rfind("Bearer ", 0), 0u);
  }
  // A repeated parameter is the query reader's 400, and nothing is asked.
  const auto before = shares_->requests().size();
  EXPECT_EQ(raw("GET", "/conversation-shares?conversationId=a&conversationId=b").first, 400);
  // The count is unchanged: the repeated parameter was refused before the cloud was asked.
  EXPECT_EQ(shares_->requests().size(), before);
}

TEST_F(ShareRecordRoutes, UnreadableListsFailTheWholeCall) {
  sign_in();
  // The prefix is matched only at the start of the error. An empty prefix matches anything, so the
  // row with text that is not JSON checks the status alone.
  struct Case {
    int status;
    std::string body;
    std::string error_prefix;
  };
  const Case cases[] = {
      {200, R"([{"id":"s1","clientConversationId":"c1","title":"T","status":"a","createdAt":"x"}])",
       "missing field `shareUrl`"},
      {200,
       R"([{"id":"s1","id":"s2","clientConversationId":"c1","title":"T","shareUrl":"u","status":"a","createdAt":"x"}])",
       "duplicate field `id`"},
      {200, R"({"data":{"items":{}}})", "invalid type: map"},
      {200, "not json", ""},
      {500, "{}", "加载分享记录失败：HTTP 500 Internal Server Error"},
      {404, "{}", "加载分享记录失败：HTTP 404 Not Found"},
      {599, "{}", "加载分享记录失败：HTTP 599 <unknown status code>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    shares_->set_list(c.status, c.body);
    auto [status, body] = raw("GET", "/conversation-shares");
    // Whatever went wrong at the cloud, the caller gets a 422. The cloud's own status appears only
    // in the text, and 599, which has no standard name, gets a placeholder there.
    EXPECT_EQ(status, 422);
    EXPECT_EQ(error_of(body).rfind(c.error_prefix, 0), 0u) << body;
  }
}

TEST_F(ShareRecordRoutes, StopTakes404AsDoneAndRemoveDoesNot) {
  sign_in();
  struct Case {
    const char* route;
    int cloud;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {"/conversation-shares/s-1", 204, 200, "null"},
      {"/conversation-shares/s-1", 404, 200, "null"},
      {"/conversation-shares/s-1", 500, 422, R"({"error":"停止分享失败：HTTP 500 Internal Server Error"})"},
      {"/conversation-share-records/s-1", 200, 200, "null"},
      {"/conversation-share-records/s-1", 404, 422, R"({"error":"移除分享记录失败：HTTP 404 Not Found"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.route) + " " + std::to_string(c.cloud));
    // Both statuses are set for each row because the row's route decides which of the two is used.
    shares_->set_stop_status(c.cloud);
    shares_->set_remove_status(c.cloud);
    auto [status, body] = raw("DELETE", c.route);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(body, c.body);
  }
  // Three rows stop a share and two remove a record, so each request went out once. A 500 is
  // reported without another try.
  EXPECT_EQ(shares_->count("DELETE", "/v1/conversation-shares/s-1"), 3u);
  EXPECT_EQ(shares_->count("DELETE", "/v1/conversation-shares/s-1/record"), 2u);
}

TEST_F(ShareRecordRoutes, BadIdsAndNoAccountAreRefusedBeforeTheCloud) {
  // One character over the limit. The row with 128 characters passes the id check and fails only
  // for the missing account, which places the limit at 128 and the id check before the account
  // check.
  const std::string long_id(129, 'a');
  struct Case {
    std::string method, path, error;
  };
  const Case signed_out[] = {
      {"DELETE", "/conversation-shares/bad.id", "分享 ID 无效"},
      {"DELETE", "/conversation-shares/" + long_id, "分享 ID 无效"},
      {"DELETE", "/conversation-share-records/bad.id", "分享 ID 无效"},
      {"DELETE", "/conversation-share-records/" + long_id, "分享 ID 无效"},
      {"DELETE", "/conversation-shares/" + std::string(128, 'a'), "未登录"},
      {"DELETE", "/conversation-share-records/ok_id-1", "未登录"},
      {"GET", "/conversation-shares", "未登录"},
      {"GET", "/conversation-shares/capabilities", "未登录"},
  };
  for (const auto& c : signed_out) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto [status, body] = raw(c.method, c.path);
    EXPECT_EQ(status, 422);
    EXPECT_EQ(body, json({{"error", c.error}}).dump());
  }
  sign_in();
  // With an account present, the bad id is still refused and the cloud still sees nothing.
  EXPECT_EQ(raw("DELETE", "/conversation-shares/bad.id").second, R"({"error":"分享 ID 无效"})");
  EXPECT_TRUE(shares_->requests().empty());
  // A foreign origin is refused before the cloud is asked.
  auto [status, body] = raw("GET", "/conversation-shares", "", "Origin: http://evil.example\r\n");
  EXPECT_EQ(status, 403);
  EXPECT_EQ(body, R"({"error":"origin forbidden"})");
  EXPECT_TRUE(shares_->requests().empty());
}

// ---------------------------------------------------------------------------------------------------------
class ShareDraftRoute : public ShareServerTest {};

TEST_F(ShareDraftRoute, CapabilitiesAreWrittenInOrder) {
  sign_in();
  // Given in another order than the expected answer, so a route that merely passed the cloud's
  // text through would fail.
  shares_->set_capabilities(
      {{"maxFiles", 7}, {"enabled", true}, {"singleFileLimitBytes", 2}, {"totalLimitBytes", 3}});
  auto [status, body] = raw("GET", "/conversation-shares/capabilities");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, R"({"enabled":true,"totalLimitBytes":3,"singleFileLimitBytes":2,"maxFiles":7})");
  shares_->set_capabilities_status(503);
  EXPECT_EQ(error_of(raw("GET", "/conversation-shares/capabilities").second),
            "获取分享能力失败：HTTP 503 Service Unavailable");
  // Limits missing from an answer are an error and are not filled in. The fallback limits are for
  // a 404 alone, as CapabilitiesAreWrittenInOrder and CapabilitiesNotFoundIsSharingOff show
  // together.
  shares_->set_capabilities({{"enabled", true}});
  EXPECT_EQ(error_of(raw("GET", "/conversation-shares/capabilities").second)
                .rfind("获取分享能力失败：missing field", 0),
            0u);
}

TEST_F(ShareDraftRoute, DraftMapsEntriesAndCandidatesWithFixedLimits) {
  sign_in();
  // The cloud's limits are set to 1 so that they cannot be mistaken for the draft's fixed ones:
  // 200 MiB in total (209715200), 100 MiB for one file (104857600) and 100 files.
  shares_->set_capabilities(
      {{"enabled", true}, {"totalLimitBytes", 1}, {"singleFileLimitBytes", 1}, {"maxFiles", 1}});
  const std::string s96(96, 'x');
  // A preview is cut after 96 characters, not bytes. These 97 characters take 291 bytes in UTF-8,
  // and the expected preview keeps 96 of them and adds an ellipsis.
  std::string cjk97;
  for (int i = 0; i < 97; ++i) cjk97 += "字";
  // Runs of whitespace shrink to one space and the ends are trimmed, so the first text reads
  // "hello world again". The second entry covers the messages a2 and a3 and joins their texts with
  // a space. An entry of exactly 96 characters stays whole, and one without texts has an empty
  // preview.
  content_->entries = {
      {"u1", "user", "t1", {"u1"}, {"hello\n\n  world\tagain "}},
      {"a3", "assistant", "t2", {"a2", "a3"}, {"first", "second"}},
      {"u4", "user", "t3", {"u4"}, {s96}},
      {"u5", "user", "t4", {"u5"}, {s96 + "y"}},
      {"u6", "user", "t5", {"u6"}, {cjk97}},
      {"u7", "user", "t6", {"u7"}, {}},
  };
  // Derives the dependent fields so that the rows stay consistent: a candidate with an unavailable
  // reason is not selectable, and only a selectable generated one is selected by default.
  const auto candidate = [](std::string id, std::string source, std::string name, std::string type,
                            std::uint64_t size, std::optional<std::string> message,
                            std::optional<std::string> reason, std::optional<std::string> normalized) {
    sharing::ShareCandidate c;
    c.candidate_id = std::move(id);
    c.source = std::move(source);
    c.file_name = std::move(name);
    c.file_type = std::move(type);
    c.size_bytes = size;
    c.message_id = message;
    if (message) c.message_ids = {*message};
    c.selectable = !reason;
    c.selected_by_default = c.selectable && c.source == "generated";
    c.unavailable_reason = std::move(reason);
    c.normalized_file_name = std::move(normalized);
    return c;
  };
  // The first candidate belongs to a2, which the draft shows as part of entry a3, so its messageId
  // is answered as a3. The message "gone" belongs to no entry and becomes null. A missing
  // messageId or unavailableReason is written as null, whereas a missing normalizedFileName leaves
  // its key out.
  content_->candidates = {
      candidate("file:a:b:c", "generated", "r.pdf", "pdf", 5, "a2", std::nullopt, "r.pdf"),
      candidate("file:d:e:f", "upload", "in.txt", "text", 3, "u1", std::nullopt, std::nullopt),
      candidate("artifact:00", "generated", "e.md", "text", 0, "gone", "emptyFile", std::nullopt),
      candidate("artifact:11", "generated", "n.md", "text", 1, std::nullopt, std::nullopt, std::nullopt),
  };
  auto [status, body] = raw("GET", "/conversations/c-1/share-draft");
  ASSERT_EQ(status, 200) << body;
  const std::string cut96 = s96 + "…";
  std::string cjk96;
  for (int i = 0; i < 96; ++i) cjk96 += "字";
  const std::string expected =
      R"({"conversationId":"c-1","title":"对话标题","messageCount":6,"messages":[)"
      R"({"id":"u1","role":"user","createdAt":"t1","preview":"hello world again"},)"
      R"({"id":"a3","role":"assistant","createdAt":"t2","preview":"first second"},)"
      R"({"id":"u4","role":"user","createdAt":"t3","preview":")" +
      s96 +
      R"("},)"
      R"({"id":"u5","role":"user","createdAt":"t4","preview":")" +
      cut96 +
      R"("},)"
      R"({"id":"u6","role":"user","createdAt":"t5","preview":")" +
      cjk96 +
      R"(…"},)"
      R"({"id":"u7","role":"user","createdAt":"t6","preview":""}],"candidates":[)"
      R"({"candidateId":"file:a:b:c","source":"generated","fileName":"r.pdf","fileType":"pdf","sizeBytes":5,"messageId":"a3","selectedByDefault":true,"selectable":true,"unavailableReason":null,"normalizedFileName":"r.pdf"},)"
      R"({"candidateId":"file:d:e:f","source":"upload","fileName":"in.txt","fileType":"text","sizeBytes":3,"messageId":"u1","selectedByDefault":false,"selectable":true,"unavailableReason":null},)"
      R"({"candidateId":"artifact:00","source":"generated","fileName":"e.md","fileType":"text","sizeBytes":0,"messageId":null,"selectedByDefault":false,"selectable":false,"unavailableReason":"emptyFile"},)"
      R"({"candidateId":"artifact:11","source":"generated","fileName":"n.md","fileType":"text","sizeBytes":1,"messageId":null,"selectedByDefault":true,"selectable":true,"unavailableReason":null}],)"
      R"("totalLimitBytes":209715200,"singleFileLimitBytes":104857600,"maxFiles":100})";
  EXPECT_EQ(body, expected);
  // The draft asks the cloud nothing.
  EXPECT_TRUE(shares_->requests().empty());
}

// The row order matters: the signed-out row has to come first because the account stays signed in
// for the rows after it.
TEST_F(ShareDraftRoute, RefusalsComeBeforeTheContentIsRead) {
  struct Case {
    const char* id;
    bool signed_in;
    bool im;
    const char* error;
  };
  // Lives outside the table because its row keeps only a pointer to the characters.
  const std::string long_id(129, 'c');
  const Case cases[] = {
      {"c-1", false, false, "未登录"},
      {"c.1", true, false, "对话 ID 无效"},
      {long_id.c_str(), true, false, "对话 ID 无效"},
      {"c-1", true, true, "频道对话暂不支持公开分享"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // Signs in once, at the first row that needs an account, and skips it while a user's store is
    // open.
    if (c.signed_in && !core(api()).user_storage->file_store()) sign_in();
    content_->conversation.is_im_channel = c.im;
    auto [status, body] = raw("GET", std::string("/conversations/") + c.id + "/share-draft");
    EXPECT_EQ(status, 422);
    EXPECT_EQ(error_of(body), c.error);
  }
  // No draft was projected for any row. The rows refused for the account or the id did not even
  // load the conversation.
  EXPECT_EQ(content_->projections, 0);
  EXPECT_EQ(content_->loads, 1);  // only the channel conversation was read
}

// ---------------------------------------------------------------------------------------------------------
class ShareCreationRoute : public ShareServerTest {
 protected:
  // A body that the creation route accepts, with one message and no files, so a test has to vary
  // only the id or the title.
  static std::string body(const std::string& request_id, const std::string& title = "标题") {
    return json{{"requestId", request_id},
                {"title", title},
                {"selectedMessageIds", {"u1"}},
                {"selectedCandidateIds", json::array()}}
        .dump();
  }
  std::pair<int, std::string> create(const std::string& request_id, const std::string& title = "标题",
                                     const std::string& conversation = "c-1") {
    return raw("POST", "/conversations/" + conversation + "/shares", body(request_id, title));
  }
  // Tells whether a creation got past the local checks. In the tests below, a creation refused
  // locally leaves the count alone and an accepted one raises it by one.
  std::size_t capability_asks() { return shares_->count("GET", "/v1/conversation-shares/capabilities"); }
};

TEST_F(ShareCreationRoute, PublishesWithItsProgressAndLeavesNothingRegistered) {
  sign_in();
  auto ws = events_socket();
  // With four bytes, each byte is 25 percent of the package, so each one sent earns its own report
  // and the whole sequence can be listed.
  content_->package_size = 4;
  // The spaces around the title must be gone from the published record.
  auto [status, answer] = create("r-1", "  标题  ");
  ASSERT_EQ(status, 200) << answer;
  EXPECT_EQ(
      answer,
      R"({"id":"s-r-1","clientConversationId":"c-1","title":"标题","shareUrl":"https://share.example/s","status":"active","messageCount":0,"assetCount":0,"sizeBytes":4,"createdAt":"2025-01-01T00:00:00Z","revokedAt":null})");
  auto events = progress_events(ws);
  std::vector<std::string> seen;
  for (const auto& e : events) {
    EXPECT_EQ(e.at("requestId"), "r-1");
    EXPECT_EQ(e.at("conversationId"), "c-1");
    seen.push_back(e.at("stage").get<std::string>() + " " + std::to_string(e.at("bytesSent").get<int>()) +
                   "/" + std::to_string(e.at("totalBytes").get<int>()));
  }
  EXPECT_EQ(seen,
            (std::vector<std::string>{"packaging 0/0", "packaging 4/4", "uploading 0/4", "uploading 1/4",
                                      "uploading 2/4", "uploading 3/4", "uploading 4/4", "publishing 4/4"}));
  // A finished creation removes its own entry, which leaves the id and the room in the registry
  // free again.
  EXPECT_EQ(registry_->size(), 0u);
}

TEST_F(ShareCreationRoute, UploadReportsOnlyRisingWholePercentages) {
  sign_in();
  struct Case {
    std::uint64_t size, chunk;
    std::size_t uploading;  // reports, the first at 0 included
  };
  // An empty package has the report at 0 alone. With 99 single bytes, each byte raises the whole
  // percentage, the last one from 98 to 100, which makes 99 reports and the one at 0. A million
  // bytes in small chunks passes through every percentage from 0 to 100, so 101 reports, whatever
  // the chunk size.
  const Case cases[] = {{0, 1, 1}, {99, 1, 100}, {1'000'000, 1000, 101}, {1'000'000, 7, 101}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    // A new socket for each size, so that the reports counted belong to this creation.
    auto ws = events_socket();
    content_->package_size = c.size;
    content_->chunk = c.chunk;
    ASSERT_EQ(create("p-" + std::to_string(n++)).first, 200);
    std::size_t uploading = 0;
    // Starts below zero so that the first report, with 0 bytes sent, also counts as rising.
    long last = -1;
    for (const auto& e : progress_events(ws)) {
      if (e.at("stage") != "uploading") continue;
      ++uploading;
      const auto sent = e.at("bytesSent").get<long>();
      EXPECT_GT(sent, last);
      last = sent;
    }
    EXPECT_EQ(uploading, c.uploading);
  }
}

TEST_F(ShareCreationRoute, ACancellationThatCameFirstEndsTheCreationBeforeAnyCloudCall) {
  sign_in();
  // No creation with this id exists yet. The cancellation is recorded all the same and waits in
  // the registry for the creation to arrive.
  auto [c_status, c_body] = raw("DELETE", "/conversation-share-requests/r1");
  EXPECT_EQ(c_status, 200);
  EXPECT_EQ(c_body, "null");
  EXPECT_EQ(shares_->count("DELETE", "/v1/conversation-shares/requests/r1"), 1u);
  EXPECT_TRUE(registry_->contains("r1"));
  auto [status, body] = create("r1");
  EXPECT_EQ(status, 422);
  EXPECT_EQ(body, R"({"error":"conversation_share_cancelled"})");
  EXPECT_EQ(capability_asks(), 0u);
  // The refused creation used up the recorded cancellation, so the entry does not stay behind.
  EXPECT_FALSE(registry_->contains("r1"));
  // The creation ended before the content was packaged.
  EXPECT_EQ(content_->packages, 0);
}

TEST_F(ShareCreationRoute, ClosedSharingFailsWithoutProgress) {
  sign_in();
  shares_->set_capabilities(
      {{"enabled", false}, {"totalLimitBytes", 1}, {"singleFileLimitBytes", 1}, {"maxFiles", 1}});
  // Listening from before the creation, so that an empty list means that no progress was sent. The
  // first packaging event may come only after the capabilities have said that sharing is on.
  auto ws = events_socket();
  auto [status, body] = create("r-new");
  EXPECT_EQ(status, 422);
  EXPECT_EQ(error_of(body), "当前环境尚未开放对话分享");
  EXPECT_TRUE(progress_events(ws).empty());
  EXPECT_EQ(registry_->size(), 0u);
  // A failed question is not the same as closed sharing: a 500 is reported as its own error. The
  // same request id can be used again because the first refusal removed its entry.
  shares_->set_capabilities_status(500);
  EXPECT_EQ(error_of(create("r-new").second), "获取分享能力失败：HTTP 500 Internal Server Error");
  EXPECT_EQ(registry_->size(), 0u);
}

// A service without sharing answers its capabilities with 404: sharing is off with the fallback limits, and
// a creation is refused as closed.
class ShareServiceCalls : public ShareCreationRoute {};

TEST_F(ShareServiceCalls, CapabilitiesNotFoundIsSharingOff) {
  sign_in();
  shares_->set_capabilities_status(404);
  auto [status, body] = raw("GET", "/conversation-shares/capabilities");
  // The 404 is turned into a normal answer with sharing off. The limits in it are the fixed ones
  // that the draft route also writes.
  EXPECT_EQ(status, 200);
  EXPECT_EQ(
      body,
      R"({"enabled":false,"totalLimitBytes":209715200,"singleFileLimitBytes":104857600,"maxFiles":100})");
  auto [created, answer] = create("r-404");
  EXPECT_EQ(created, 422);
  EXPECT_EQ(error_of(answer), "当前环境尚未开放对话分享");
  EXPECT_EQ(registry_->size(), 0u);
}

TEST_F(ShareCreationRoute, CancellingDuringASlowLimitsAnswerEndsTheCreation) {
  sign_in();
  shares_->set_capabilities_delay(std::chrono::minutes(5));  // ended by the cancellation, not by time
  std::pair<int, std::string> result;
  // The creation blocks until it is answered, so it needs a thread of its own while this one sends
  // the cancellation.
  std::thread creation([&] { result = create("slow-1"); });
  // Waits until the cloud has the question. A cancellation sent sooner could be recorded before
  // the creation registers, which is the case an earlier test covers.
  const bool asked = cloud_->server().wait_for_requests(
      [](const std::vector<tarvo::test::TestRequest>& rs) {
        for (const auto& r : rs)
          if (r.path == "/v1/conversation-shares/capabilities") return true;
        return false;
      },
      30s);
  // This check must not leave the test early: destroying a thread that has not been joined ends
  // the whole process.
  EXPECT_TRUE(asked) << "the creation never asked for the limits";
  EXPECT_EQ(raw("DELETE", "/conversation-share-requests/slow-1").first, 200);
  // The result is written by the other thread and may be read only after the join.
  creation.join();
  EXPECT_EQ(result.first, 422);
  EXPECT_EQ(result.second, R"({"error":"conversation_share_cancelled"})");
  EXPECT_EQ(content_->packages, 0);
  EXPECT_FALSE(registry_->contains("slow-1"));
}

TEST_F(ShareCreationRoute, TitlesIdsAndBodiesAreCheckedBeforeRegistering) {
  struct Case {
    std::string request_id, title, conversation;
    int status;
    std::string error;  // empty: success
  };
  // The longest title allowed. The limit applies after trimming, so the second row passes with a
  // space and a tab around it, while one more letter gets the same refusal as a blank title.
  const std::string t120(120, 't');
  const Case cases[] = {
      {"t-1", t120, "c-1", 200, ""},
      {"t-2", " " + t120 + "\t", "c-1", 200, ""},
      {"t-3", t120 + "t", "c-1", 422, "对话和标题不能为空"},
      {"t-4", "   ", "c-1", 422, "对话和标题不能为空"},
      {"t.5", "x", "c-1", 422, "分享请求 ID 或对话 ID 无效"},
      {std::string(129, 'r'), "x", "c-1", 422, "分享请求 ID 或对话 ID 无效"},
      {"t-7", "x", "c.1", 422, "分享请求 ID 或对话 ID 无效"},
  };
  sign_in();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request_id + " " + c.title);
    auto [status, body] = create(c.request_id, c.title, c.conversation);
    EXPECT_EQ(status, c.status) << body;
    if (!c.error.empty()) {
      EXPECT_EQ(error_of(body), c.error);
    }
  }
  // One question for each of the two accepted rows. The refused rows did not reach the cloud.
  EXPECT_EQ(capability_asks(), 2u);
  // The body reader refuses a body without selectedCandidateIds; a foreign origin is refused after the
  // body was read. Neither registers anything.
  auto [no_ids, _] =
      raw("POST", "/conversations/c-1/shares", R"({"requestId":"b-1","title":"x","selectedMessageIds":[]})");
  EXPECT_EQ(no_ids, 422);
  auto [foreign, foreign_body] =
      raw("POST", "/conversations/c-1/shares", body("b-2"), "Origin: http://evil.example\r\n");
  EXPECT_EQ(foreign, 403);
  EXPECT_EQ(foreign_body, R"({"error":"origin forbidden"})");
  // Covers the accepted rows too: their entries are gone, and the refused requests added none.
  EXPECT_EQ(registry_->size(), 0u);
  EXPECT_EQ(capability_asks(), 2u);
  // Signed out, the creation is refused first.
  core(api()).user_storage->deactivate();
  // This id is also invalid, so the answer shows that a creation checks the account before the id.
  // The routes that stop a share or remove its record check the id first.
  EXPECT_EQ(error_of(create("t.5").second), "未登录");
}

TEST_F(ShareCreationRoute, AFullRegistryRefusesNewIdsButNotPresentOnes) {
  sign_in();
  // Fills the registry to its limit with f0 to f1023, after which neither a creation nor a
  // cancellation can add a new id.
  for (int i = 0; i < 1024; ++i) ASSERT_TRUE(registry_->register_creation("f" + std::to_string(i)));
  EXPECT_EQ(error_of(create("new-id").second), "同时进行的分享请求过多");
  EXPECT_EQ(error_of(raw("DELETE", "/conversation-share-requests/other").second), "分享取消请求过多");
  EXPECT_EQ(capability_asks(), 0u);
  // An id that is already present needs no new room, so it is accepted even now. When the creation
  // ends, its entry goes, and that makes the room for new-id two lines further down.
  EXPECT_EQ(create("f5").first, 200);
  EXPECT_FALSE(registry_->contains("f5"));
  EXPECT_EQ(create("new-id").first, 200);
  // Must come last: from here on, creations and cancellations alike are refused because the
  // registry's state cannot be used.
  registry_->poison();
  EXPECT_EQ(error_of(create("x-1").second), "分享取消状态不可用");
  EXPECT_EQ(error_of(raw("DELETE", "/conversation-share-requests/x-1").second), "分享取消状态不可用");
}

TEST_F(ShareCreationRoute, TheCloudCancellationIsRetriedThreeTimes) {
  sign_in();
  // The cloud fails the first two tries and accepts the third, with a wait of 150 and then 300
  // between them.
  shares_->fail_request_cancels(2);
  EXPECT_EQ(raw("DELETE", "/conversation-share-requests/q-1").second, "null");
  EXPECT_EQ(shares_->count("DELETE", "/v1/conversation-shares/requests/q-1"), 3u);
  EXPECT_EQ(waits(), (std::vector<long>{150, 300}));

  // Now the third try fails as well. There is no fourth, and the caller gets the cloud's last
  // status.
  shares_->fail_request_cancels(3);
  auto [status, body] = raw("DELETE", "/conversation-share-requests/q-2");
  EXPECT_EQ(status, 422);
  EXPECT_EQ(body, R"({"error":"撤销分享请求失败：HTTP 500 Internal Server Error"})");
  EXPECT_EQ(shares_->count("DELETE", "/v1/conversation-shares/requests/q-2"), 3u);
  // The local cancellation stays in force.
  EXPECT_EQ(error_of(create("q-2").second), "conversation_share_cancelled");
  EXPECT_EQ(error_of(raw("DELETE", "/conversation-share-requests/q.3").second), "分享请求 ID 无效");
}

TEST_F(ShareCreationRoute, ASignedOutCancellationStillCancelsLocally) {
  EXPECT_EQ(error_of(raw("DELETE", "/conversation-share-requests/z-1").second), "未登录");
  // The cancellation is recorded before the account is looked at, so the error about the missing
  // sign-in does not undo it. Only the cloud's part is skipped.
  EXPECT_TRUE(registry_->contains("z-1"));
  EXPECT_TRUE(shares_->requests().empty());
}

}  // namespace
}  // namespace tarvo::web_api::test
