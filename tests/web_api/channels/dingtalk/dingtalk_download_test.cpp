// The DingTalk attachment download against the loopback open platform and a file host: the address
// request, the retried fetch, the content-addressed store and the names files are kept under.
#include "web_api/channels/dingtalk/dingtalk_download.h"

#include <atomic>
#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/async/block_on.h"
#include "common/async/runtime.h"
#include "common/async/task.h"
#include "common/sha256.h"
#include "connector/im/dingtalk/token.h"
#include "support/checked_runtime.h"
#include "support/http_test_server.h"
#include "support/im/dingtalk_open_api_fixture.h"
#include "support/instant_clock.h"
#include "support/test_home.h"

namespace tarvo::web_api {
namespace {

namespace dingtalk = connector::im::dingtalk;
// Used both to register the route and to pick its requests out of the server's record, so the two
// cannot drift apart.
constexpr const char* kAddress = "/v1.0/robot/messageFiles/download";

// Runs real downloads against two loopback servers: `api_` stands for the open platform, while
// `files_` answers both the address request and the file fetch. A test steers the first step with
// `answer_address` and the second with `failures_left_`, then reads the outcome from the result,
// the request record, the clock and the store folder.
class DingtalkDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_.start();
    dingtalk::set_dingtalk_api_base_url(api_.url());
    // The lock pairs with the one in `answer_address`, because a test may replace the answer while
    // this route is being served.
    files_.route("POST", kAddress, [this](const test::TestRequest&, test::TestExchange& exchange) {
      std::lock_guard lock(address_mutex_);
      exchange.respond(address_status_, address_body_);
    });
    files_.route("GET", "/file", [this](const test::TestRequest&, test::TestExchange& exchange) {
      // `fetch_sub` returns the value before the decrement, so a start of 2 gives 502, 502, then
      // 200 as the handler sees 2, 1, 0. The counter keeps falling below zero and fetches keep
      // succeeding until a test assigns it again.
      if (failures_left_.fetch_sub(1) > 0) return exchange.respond(502, "bad gateway");
      exchange.respond(200, "PDFDATA", net::HttpHeaders{{"Content-Type", "application/pdf"}});
    });
    // The default answer points back at this same server's file route, so a test that changes
    // nothing gets a complete download.
    answer_address(200, nlohmann::json{{"downloadUrl", files_.url("/file")}}.dump());
  }
  void TearDown() override {
    // The base URL is set through a free function and not on the fixture object, so it has to be
    // undone here or it would outlast `api_`.
    dingtalk::set_dingtalk_api_base_url("");
    runtime_.stop();
  }
  // The download-address endpoint lives beside the file host; the token comes from the open platform.
  void answer_address(int status, std::string body) {
    // Status and body change under one lock, so a request cannot get the new status with the old
    // body.
    std::lock_guard lock(address_mutex_);
    address_status_ = status;
    address_body_ = std::move(body);
  }
  template <class T>
  T run(async::Task<T> task) {
    // Blocks the test thread until the task has finished on the runtime's executor, so the runtime
    // has to be started first.
    return async::block_on(runtime_.executor(), std::move(task));
  }
  // Each call builds a new context over the same folder, so what two downloads in one test share
  // is the files on disk. The context holds a plain pointer to `clock_`, which is a fixture member
  // and outlives it; through it the retry pauses can be read back from `clock_.sleeps()`.
  std::shared_ptr<DingtalkDownloadContext> context() {
    auto c = make_dingtalk_download_context("dl-key", "dl-secret", dir(), address_base());
    c->clock = &clock_;
    return c;
  }
  // Drops the trailing slash, because the address path brings its own leading one and the joined
  // path would otherwise hold two.
  std::string address_base() const {
    std::string base = files_.url("/");
    return base.substr(0, base.size() - 1);
  }
  std::vector<test::TestRequest> address_requests() const {
    std::vector<test::TestRequest> out;
    for (auto& r : files_.requests())
      if (r.path == kAddress) out.push_back(r);
    return out;
  }
  std::filesystem::path dir() const { return home_.path() / "tmp" / "dingtalk_downloads"; }
  // Counts every regular file whatever its name, so a leftover temporary file would show up too.
  // The iterator throws if the folder does not exist, so call this only after a download has
  // stored something.
  std::size_t stored_files() const {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir())) n += e.is_regular_file() ? 1 : 0;
    return n;
  }
  // Counts since the fixture was built, failed fetches included; a test with two downloads has to
  // compare against the running total.
  std::size_t fetches() const {
    std::size_t n = 0;
    for (const auto& r : files_.requests()) n += r.path == "/file" ? 1 : 0;
    return n;
  }

  async::Runtime runtime_{test::checked_runtime_options()};
  tarvo::testing::TempDir home_;
  tarvo::testing::InstantClock clock_;
  test::DingtalkOpenApiFixture api_;
  test::HttpTestServer files_;
  std::atomic<int> failures_left_{0};
  std::mutex address_mutex_;
  int address_status_ = 200;
  std::string address_body_;
};

TEST_F(DingtalkDownload, AsksForTheAddressThenStoresTheFileOnceUnderItsDigest) {
  // The name carries folders on purpose: `safe_name` keeps only the last part, and the stored path
  // takes just its extension, the rest being the digest of the bytes.
  auto got = run(download_dingtalk_attachment(context(), "code-1", "a/b/report.pdf", "robot-9"));
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(got->safe_name, "report.pdf");
  EXPECT_EQ(got->path, dir() / (sha256_hex("PDFDATA") + ".pdf"));
  EXPECT_EQ(got->size, 7u);
  EXPECT_EQ(got->content_type, "application/pdf");
  auto asked = address_requests();
  ASSERT_EQ(asked.size(), 1u);
  // Compared as text and not as parsed JSON, so the order of the keys and the absence of spaces
  // are part of the check.
  EXPECT_EQ(asked.at(0).body, R"({"downloadCode":"code-1","robotCode":"robot-9"})");
  EXPECT_FALSE(asked.at(0).header("x-acs-dingtalk-access-token").empty());

  // The download code and the name differ, but the bytes and the extension are the same, and those
  // two make up the stored path.
  auto again = run(download_dingtalk_attachment(context(), "code-2", "copy.pdf", "robot-9"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->path, got->path) << "the same bytes land in one file";
  EXPECT_EQ(stored_files(), 1u) << "no temporary file is left behind";
}

TEST_F(DingtalkDownload, FileNamesFallBackToAttachmentBin) {
  struct Case {
    const char* name;
    const char* safe;
  } cases[] = {{"   ", "attachment.bin"},
               {"dir/", "attachment.bin"},
               {"..", "attachment.bin"},
               {"x\\y\\ photo.PNG ", "photo.PNG"}};
  for (const auto& c : cases) {
    auto got = run(download_dingtalk_attachment(context(), "code", c.name, "robot"));
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->safe_name, c.safe) << c.name;
  }
}

TEST_F(DingtalkDownload, AFetchIsTriedThreeTimesWithHalfSecondPauses) {
  // Two failures use up two of the three tries: 502, pause, 502, pause, 200, which makes three
  // fetches and two pauses.
  failures_left_ = 2;
  auto got = run(download_dingtalk_attachment(context(), "code", "r.pdf", "robot"));
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(fetches(), 3u);
  EXPECT_EQ(clock_.sleeps(), (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(500),
                                                                     std::chrono::milliseconds(500)}));
  // Assigned afresh because the first download left the counter at -1. Three failures now use up
  // every try, and the running total goes from 3 to 6; the file already stored does not spare the
  // second download its fetches.
  failures_left_ = 3;
  auto failed = run(download_dingtalk_attachment(context(), "code", "r.pdf", "robot"));
  ASSERT_FALSE(failed) << "an error page is never stored as the file";
  EXPECT_EQ(failed.error().kind, DingtalkDownloadError::Kind::Network);
  EXPECT_EQ(fetches(), 6u);
}

TEST_F(DingtalkDownload, ARefusedAddressFailsOnlyThatAttachment) {
  answer_address(403, "denied");
  std::vector<connector::im::shared::ImInboundFile> files{{"c1", "one.pdf", true}, {"c2", "two.pdf", true}};
  auto got = run(download_dingtalk_attachment(context(), "c1", "one.pdf", "robot"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().display(), "get url: status=403 body=denied");
  EXPECT_EQ(fetches(), 0u) << "a refused address is final";
  // The batch does not fail as a whole: it returns an outcome that lists the refused files by
  // name, in the order they were given.
  auto outcome = run(download_dingtalk_attachments(context(), "m1", "robot", files));
  EXPECT_TRUE(outcome.saved.empty());
  EXPECT_EQ(outcome.failed, (std::vector<std::string>{"one.pdf", "two.pdf"}));
  // A 200 whose JSON lacks `downloadUrl` is still an error, of the same kind as a fetch that ran
  // out of tries.
  answer_address(200, R"({"nope":1})");
  auto undecodable = run(download_dingtalk_attachment(context(), "c1", "one.pdf", "robot"));
  ASSERT_FALSE(undecodable);
  EXPECT_EQ(undecodable.error().kind, DingtalkDownloadError::Kind::Network);
}

}  // namespace
}  // namespace tarvo::web_api
