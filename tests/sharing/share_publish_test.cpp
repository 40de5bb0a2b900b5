/*
 * Runs the share upload and publish flow against a loopback HTTP server and checks the result, the
 * recorded requests and the progress reports. In the fixture, publish() blocks the test thread on
 * the coroutine; reports go through emitter() into seen_, and scripted answers must be set before
 * publish() is called. A new request id makes a new share, numbered sh-1, sh-2 and so on within
 * one test, while a repeated id meets the existing one. The tests without the fixture call the
 * init step, the upload address check and the progress counter directly.
 */
#include "sharing/share_publish.h"

#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "common/async/block_on.h"
#include "common/async/runtime.h"
#include "common/sha256.h"
#include "net/http_client.h"
#include "sharing/share_file_checks.h"
#include "support/http_test_server.h"
#include "support/share_api_fixture.h"
#include "support/test_home.h"
#include "support/wait.h"

namespace tarvo::sharing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using tarvo::test::HttpTestServer;
using tarvo::test::ShareApiFixture;

// The share service on a loopback server, a 1000-byte package and the progress reports it causes.
class ShareUploadPublish : public ::testing::Test {
 protected:
  void SetUp() override {
    rt_.start();
    package_.package_path = dir_.path() / "conversation-share.zip";
    // File, hash and size all come from this one string, so they agree; the Content-Length of 1000
    // and the init body checked later follow from it.
    const std::string bytes(1000, 'z');
    // The temporary stream closes at the end of the statement, so the package is complete before
    // anything opens it.
    std::ofstream(package_.package_path, std::ios::binary) << bytes;
    package_.package_sha256 = sha256_hex(bytes);
    package_.package_size_bytes = bytes.size();
    package_.message_count = 2;
    package_.asset_count = 1;
  }
  // The share API's handlers run on the server's threads: a held or late request must end before the
  // fixture they touch is destroyed.
  void TearDown() override { server_.stop(); }

  ShareApiClient api() {
    ShareCallLimits limits;
    limits.publish = 300ms;  // the held publish answers end by this limit
    return ShareApiClient{server_.url(""), "key-1", net::HttpClient(), limits};
  }
  ShareProgressEmitter emitter() {
    // Reports may arrive on a runtime thread while the test thread reads seen_, hence the lock
    // here and in seen().
    return [this](const ConversationShareProgress& p) {
      std::lock_guard g(mutex_);
      seen_.push_back(p.stage + " " + std::to_string(p.bytes_sent) + "/" + std::to_string(p.total_bytes));
    };
  }
  std::vector<std::string> seen() {
    std::lock_guard g(mutex_);
    return seen_;
  }
  Result<ConversationShareItem> publish(std::string request_id = "req-1") {
    return async::block_on(rt_.executor(),
                           upload_and_publish_share(api(), package_, std::move(request_id), "conv-1", "标题",
                                                    emitter(), CancelToken()));
  }
  std::size_t puts() {
    std::size_t n = 0;
    for (const auto& r : server_.requests()) n += r.method == "PUT";
    return n;
  }
  std::size_t count(const std::string& method, const std::string& path) {
    return shares_.count(method, path);
  }
  // Waits (with a deadline) until the service saw `n` requests of that method and path.
  bool saw(const std::string& method, const std::string& path, std::size_t n) {
    // The predicate looks at the whole request log, so a request that came before this call counts
    // too, and >= keeps a further one from hiding the match.
    return server_.wait_for_requests(
        [&](const std::vector<tarvo::test::TestRequest>& all) {
          std::size_t k = 0;
          for (const auto& r : all)
            if (r.method == method && r.path == path) ++k;
          return k >= n;
        },
        20s);
  }

  tarvo::testing::TempDir dir_;
  HttpTestServer server_;
  // Takes server_ by reference, so it must be declared after it. Members are destroyed in reverse
  // order, so shares_ goes while server_ still exists, which is why TearDown stops the server
  // first.
  ShareApiFixture shares_{server_};
  async::Runtime rt_{async::Runtime::Options{1, 2}};
  SharePackageResult package_;
  std::mutex mutex_;
  std::vector<std::string> seen_;
};

TEST_F(ShareUploadPublish, UploadsWithItsHeadersAndReportsEachStage) {
  auto item = publish();
  ASSERT_TRUE(item) << item.error().full_text();
  EXPECT_EQ(item->id, "sh-1");
  EXPECT_EQ(item->status, "active");
  // The 1000 bytes count as sent in one step, so no report lies between 0 and 1000; publishing
  // starts with the full byte count.
  EXPECT_EQ(seen(),
            (std::vector<std::string>{"uploading 0/1000", "uploading 1000/1000", "publishing 1000/1000"}));
  EXPECT_EQ(shares_.uploaded("sh-1"), std::string(1000, 'z'));
  for (const auto& r : shares_.requests()) {
    if (r.path == "/v1/conversation-shares/init") {
      // Compared as text, so the order of the fields and the title in plain UTF-8 are fixed too,
      // not just the values.
      EXPECT_EQ(r.body, R"({"clientRequestId":"req-1","clientConversationId":"conv-1","title":"标题",)"
                        R"("snapshotSchemaVersion":1,"packageSizeBytes":1000,"packageSha256":")" +
                            package_.package_sha256 + R"(","messageCount":2,"assetCount":1})");
      EXPECT_EQ(r.header("Authorization"), "Bearer key-1");
    }
    if (r.path == "/v1/conversation-shares/sh-1/complete") {
      EXPECT_EQ(r.body, R"({"uploadToken":"tok-sh-1","packageSha256":")" + package_.package_sha256 + R"("})");
    }
  }
  for (const auto& r : server_.requests()) {
    if (r.path != "/upload/sh-1") continue;
    EXPECT_EQ(r.header("Content-Length"), "1000");
    EXPECT_EQ(r.header("X-Upload-Token"), "tok-sh-1");
    EXPECT_EQ(r.header("Authorization"), "Bearer key-1");
  }
}

TEST_F(ShareUploadPublish, PublishRetriesAndRechecks) {
  using Answer = ShareApiFixture::PublishAnswer;
  struct Row {
    std::string what;
    // Answers to successive complete calls; true as the third value holds the answer back until
    // the client's 300 ms limit ends the call.
    std::vector<Answer> script;
    // Status of the item that a repeated init returns, or none when it returns no item.
    std::optional<std::string> recheck;
    std::string outcome;  // the item's status, or the failure's text
    std::size_t completes, inits, deletes;
  };
  // A 503 or a timeout is tried once more, a 409 is not. After a second unclear failure the init
  // is repeated: an item with status "ACTIVE" turns the failure into a success and nothing is
  // deleted, while "pending" or no item leaves the failure standing and the share is deleted.
  const std::vector<Row> rows{
      {"503 then 200", {{503, "later"}, {200, ""}}, std::nullopt, "active", 2, 1, 0},
      {"409 once", {{409, "busy"}}, std::nullopt, "发布分享失败：HTTP 409 Conflict busy", 1, 1, 1},
      // A 5xx may have published: the init is asked again (no item here), then the share is deleted.
      {"503 twice",
       {{503, "a"}, {503, "b"}},
       std::nullopt,
       "发布分享失败：HTTP 503 Service Unavailable b",
       2,
       2,
       1},
      {"two timeouts, published", {{0, "", true}, {0, "", true}}, "ACTIVE", "ACTIVE", 2, 2, 0},
      {"two timeouts, not published", {{0, "", true}, {0, "", true}}, "pending", "发布分享失败：", 2, 2, 1},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Both settings are replaced in each row, so a recheck status from the row before cannot leak
    // into this one.
    shares_.script_publish(row.script);
    shares_.set_recheck_status(row.recheck);
    // A request (and so a share) of its own per row.
    const std::string id = "sh-" + std::to_string(++n);
    // The log grows across rows and the init path carries no share id, so counting starts at the
    // size the log had before this row.
    const auto before = server_.requests().size();
    auto item = publish("req-" + std::to_string(n));
    std::size_t completes = 0, inits = 0, deletes = 0;
    const auto all = server_.requests();
    for (std::size_t i = before; i < all.size(); ++i) {
      completes += all[i].path == "/v1/conversation-shares/" + id + "/complete";
      inits += all[i].path == "/v1/conversation-shares/init";
      deletes += all[i].method == "DELETE" && all[i].path == "/v1/conversation-shares/" + id;
    }
    // No flag says whether a row should succeed: an unexpected success compares its status with a
    // failure text and fails, and an unexpected failure does not start with the expected status.
    if (item) {
      EXPECT_EQ(item->status, row.outcome);
    } else {
      // Only the start is compared, because the timeout row gives just the fixed prefix and leaves
      // the transport's own text open.
      EXPECT_TRUE(item.error().message().starts_with(row.outcome)) << item.error().message();
    }
    EXPECT_EQ(completes, row.completes);
    EXPECT_EQ(inits, row.inits);
    EXPECT_EQ(deletes, row.deletes);
  }
}

TEST_F(ShareUploadPublish, RefusedUploadsDeleteTheShare) {
  // A second server listens on another port, which makes it a different origin from the API
  // although the host is the same.
  HttpTestServer other;
  shares_.set_upload_server(&other);
  auto item = publish();
  ASSERT_FALSE(item);
  EXPECT_EQ(item.error().message(), "服务端返回了不受信任的分享上传地址");
  EXPECT_EQ(count("DELETE", "/v1/conversation-shares/sh-1"), 1u);
  // The address is refused before any request goes out, so neither the package nor its upload
  // token reaches the other server.
  EXPECT_TRUE(other.requests().empty());
  // The report at 0 comes before the address check, so it is seen even though nothing was sent.
  EXPECT_EQ(seen(), std::vector<std::string>{"uploading 0/1000"});

  // Uploads go back to the API's own server, so the 403 now comes from a real PUT. The new request
  // id gives share sh-2.
  shares_.set_upload_server(nullptr);
  shares_.set_upload_status(403);
  auto again = publish("req-2");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "上传分享包失败：HTTP 403 Forbidden");
  EXPECT_EQ(count("DELETE", "/v1/conversation-shares/sh-2"), 1u);
  // A failed upload ends the flow before the complete call; only the delete follows.
  EXPECT_EQ(count("POST", "/v1/conversation-shares/sh-2/complete"), 0u);
}

TEST_F(ShareUploadPublish, AnAlreadyPublishedShareIsTakenAndACancelledOneDeletedInTheBackground) {
  ASSERT_TRUE(publish());
  // The same request again: the service answers with its published item, nothing is uploaded.
  seen_.clear();
  auto same = publish();
  ASSERT_TRUE(same) << same.error().full_text();
  EXPECT_EQ(same->id, "sh-1");
  EXPECT_TRUE(seen().empty());
  EXPECT_EQ(puts(), 1u) << "only the first publication uploaded";
  // Cancelled as the answer comes: a failure, and the share is deleted without being awaited.
  CancelToken cancel;
  // Holding the answer keeps the publish call open, so the cancellation lands while it is pending
  // rather than after a success.
  shares_.script_publish({{0, "", true}});
  // A coroutine lambda reaches its captures through the lambda object, so it is a named local that
  // outlives block_on.
  auto body = [&]() -> async::Task<Result<ConversationShareItem>> {
    co_return co_await upload_and_publish_share(api(), package_, "req-c", "conv-1", "t", emitter(), cancel);
  };
  // block_on occupies the test thread, so another thread has to watch for the complete call and
  // cancel.
  std::thread canceller([&] {
    (void)saw("POST", "/v1/conversation-shares/sh-2/complete", 1);
    cancel.cancel();
  });
  auto cancelled = async::block_on(rt_.executor(), body());
  // Joined before the first ASSERT: a failing one returns from the test, and destroying a joinable
  // std::thread ends the process.
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message(), kShareCancelled);
  EXPECT_TRUE(saw("DELETE", "/v1/conversation-shares/sh-2", 1));
  // The delete's answer still has to reach its task, and that task its end, before the runtime goes.
  EXPECT_TRUE(tarvo::test::wait_until([] { return net::transfers_in_flight() == 0; }));
  async::block_on(rt_.executor(), []() -> async::Task<void> { co_return; }());
}

TEST(ShareServiceCalls, InitAnswersAndFailures) {
  HttpTestServer server;
  async::Runtime rt{async::Runtime::Options{1, 1}};
  rt.start();
  const ShareApiClient api{server.url(""), "k", net::HttpClient(), ShareCallLimits{}};
  const ShareInitRequest request{"r", "c", "t", 1, "00", 1, 0};
  struct Row {
    int status;
    std::string body;
    std::string outcome;  // the share id, or the failure
    std::size_t attempts;
  };
  // Only the 200 without a shareId is asked twice: the service accepted the request, so a share
  // may exist under an id the client could not read. The 404 and the 500 fail at the first answer.
  const std::vector<Row> rows{
      {200, R"({"data":{"shareId":"s1"}})", "s1", 1},
      {404, "gone", "创建分享上传失败：HTTP 404 Not Found gone", 1},
      {500, "no", "创建分享上传失败：HTTP 500 Internal Server Error no", 1},
      {200, R"({"data":{"uploadUrl":"x"}})", "missing field `shareId`", 2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.body);
    server.route("POST", "/v1/conversation-shares/init", HttpTestServer::text(row.status, row.body));
    const auto before = server.requests().size();
    auto answer = async::block_on(rt.executor(), init_share_upload(api, request, CancelToken()));
    if (answer) {
      EXPECT_EQ(answer->share_id, row.outcome);
      // The first row's answer holds nothing but the shareId; the other fields may be absent and
      // stay empty instead of failing the call.
      EXPECT_TRUE(answer->upload_url.empty());
      EXPECT_TRUE(answer->upload_token.empty());
      EXPECT_TRUE(answer->upload_headers.empty());
      EXPECT_FALSE(answer->item);
    } else {
      EXPECT_EQ(answer.error().message, row.outcome);
      EXPECT_EQ(answer.error().share_may_exist, row.attempts == 2);
    }
    EXPECT_EQ(server.requests().size() - before, row.attempts);
  }
  // Even a finished item becomes the cancellation failure once the token is cancelled. The lambda
  // is called on the spot to pass a token that is already cancelled.
  EXPECT_EQ(finish_unless_cancelled(ConversationShareItem{},
                                    [] {
                                      CancelToken t;
                                      t.cancel();
                                      return t;
                                    }())
                .error()
                .message(),
            kShareCancelled);
  EXPECT_EQ(publish_failed_error(true).message, "发布分享失败");
}

TEST(ShareServiceCalls, TrustedUploadUrls) {
  const std::string base = "https://cloud.example";
  // Scheme, host and port must match the base; path, query and user info do not matter. The base
  // names no port, so https gives 443: ":443" matches and ":8443" does not.
  const std::vector<std::pair<std::string, std::string>> rows{
      {"https://cloud.example:443/up?x=1", ""},
      {"https://cloud.example/other/path", ""},
      {"https://user:pw@cloud.example/a", ""},
      {"https://cloud.example:8443/up", "服务端返回了不受信任的分享上传地址"},
      {"https://other.example/up", "服务端返回了不受信任的分享上传地址"},
      {"http://cloud.example/up", "服务端返回了不受信任的分享上传地址"},
      {"not a url", "服务端返回的分享上传地址无效："},
  };
  for (const auto& [url, want] : rows) {
    auto trusted = is_trusted_upload_url(url, base);
    if (want.empty()) {
      EXPECT_TRUE(trusted) << url << ": " << trusted.error().message();
    } else {
      ASSERT_FALSE(trusted) << url;
      EXPECT_TRUE(trusted.error().message().starts_with(want)) << trusted.error().message();
    }
  }
  // The default port works for http as well: 80 written out equals none given.
  EXPECT_TRUE(is_trusted_upload_url("http://127.0.0.1:80/u", "http://127.0.0.1"));
  // With both addresses malformed, the upload address is reported, so it is parsed first; the
  // base's own error needs a well-formed upload address, as in the next check.
  EXPECT_TRUE(
      is_trusted_upload_url("x", "::").error().message().starts_with("服务端返回的分享上传地址无效："));
  EXPECT_TRUE(is_trusted_upload_url("https://a/", "::").error().message().starts_with("租户服务地址无效："));
}

TEST(ShareServiceCalls, UploadPercentagesRiseOncePerWholePercent) {
  struct Row {
    std::uint64_t total, chunk;
    std::size_t reports;  // beyond the start's own report at 0
  };
  // A report needs a new whole percent. Of 1,000,000 bytes in 4096-byte chunks, 245 calls give 100
  // reports, as each chunk adds about 0.41 percent; 100 bytes in one chunk jump from 0 to 100 and
  // give one.
  const std::vector<Row> rows{
      {0, 1, 0}, {99, 1, 99}, {1'000'000, 4096, 100}, {409'600, 4096, 100}, {100, 100, 1}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.total);
    std::vector<std::uint64_t> sent;
    ShareUploadBody body(
        row.total, [&](const ConversationShareProgress& p) { sent.push_back(p.bytes_sent); }, "r", "c");
    // The last chunk is cut to what is left: 1,000,000 is 244 times 4096 plus 576.
    for (std::uint64_t done = 0; done < row.total; done += row.chunk)
      body.sent(std::min(row.chunk, row.total - done));
    EXPECT_EQ(sent.size(), row.reports);
    if (!sent.empty()) {
      EXPECT_EQ(sent.back(), row.total);
    }
  }
  // An empty body counts as complete, which also avoids a division by zero.
  EXPECT_EQ(ShareUploadBody::percent(0, 0), 100u);
  // The multiplication by 100 stops at UINT64_MAX, and dividing that by the total gives 1; a
  // wrapped product would give 0.
  EXPECT_EQ(ShareUploadBody::percent(UINT64_MAX, UINT64_MAX), 1u) << "the product saturates";
}

}  // namespace
}  // namespace tarvo::sharing
