// The Feishu attachment download against the loopback open platform: retries by status, the token, the
// content-addressed store and the per-message loop.
#include "web_api/channels/feishu/feishu_download.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "common/async/block_on.h"
#include "common/async/runtime.h"
#include "common/async/task.h"
#include "common/sha256.h"
#include "support/checked_runtime.h"
#include "support/im/feishu_fixture.h"
#include "support/instant_clock.h"
#include "support/log_capture.h"
#include "support/test_home.h"

namespace tarvo::web_api {
namespace {

using Resource = test::FeishuFixture::Resource;
using connector::im::shared::ImInboundFile;

class FeishuDownload : public ::testing::Test {
 protected:
  void SetUp() override { runtime_.start(); }
  void TearDown() override { runtime_.stop(); }

  template <class T>
  T run(async::Task<T> task) {
    return async::block_on(runtime_.executor(), std::move(task));
  }

  std::shared_ptr<FeishuResourceDownloader> downloader(bool token_ok = true) {
    auto d = std::make_shared<FeishuResourceDownloader>();
    d->download_dir = home_.path() / "tmp" / "feishu_downloads";
    d->api_base = platform_.api_base();
    d->client = feishu_download_client();
    d->token = [token_ok]() -> async::Task<Result<std::string>> {
      if (!token_ok) co_return fail(Error("feishu tenant_access_token errcode=10003 msg=bad"));
      co_return std::string("t-download");
    };
    d->clock = &clock_;
    return d;
  }
  std::vector<test::TestRequest> resource_requests() {
    std::vector<test::TestRequest> out;
    for (auto& r : platform_.http().requests())
      if (r.path.find("/resources/") != std::string::npos) out.push_back(std::move(r));
    return out;
  }
  std::size_t stored_files() const {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(home_.path() / "tmp" / "feishu_downloads")) {
      (void)e;
      ++n;
    }
    return n;
  }

  async::Runtime runtime_{test::checked_runtime_options()};
  test::FeishuFixture platform_;
  testing::InstantClock clock_;
  testing::TempDir home_;
  testing::ProcessLog log_{"app_lib::web_api::channels::feishu"};
};

TEST_F(FeishuDownload, SavesUnderTheHashOfTheBodyOnce) {
  const std::string body = std::string("\x89PNG\r\n\x1a\n", 8) + "image bytes";
  platform_.script_resource("om_1", "img_k", {{200, body, "image/png"}});
  platform_.script_resource("om_2", "img_k2", {{200, body, "image/png"}});
  auto first =
      run(download_feishu_resource(downloader(), "om_1", ImInboundFile{"img_k", "image_om_1.jpg", false}));
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(first->path.filename(), sha256_hex(body) + ".jpg");
  EXPECT_EQ(first->content_type, "image/png");
  auto second =
      run(download_feishu_resource(downloader(), "om_2", ImInboundFile{"img_k2", "image_om_2.jpg", false}));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->path, first->path);
  EXPECT_EQ(stored_files(), 1u);  // no temporary file left either
  auto requests = resource_requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/open-apis/im/v1/messages/om_1/resources/img_k");
  EXPECT_EQ(requests[0].query, "type=image");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer t-download");
}

TEST_F(FeishuDownload, RetriesOnlyWhatThePlatformMayAnswerNextTime) {
  struct Case {
    const char* name;
    std::vector<Resource> answers;
    bool saved;
    std::size_t requests;
    std::size_t retry_lines;
  };
  const std::vector<Case> cases = {
      {"404 fails at once", {{404, "gone"}}, false, 1, 0},
      {"503 three times", {{503, "busy"}}, false, 3, 2},
      {"429 then 200", {{429, "slow down"}, {200, "file"}}, true, 2, 1},
      {"408, 425, then 200", {{408, ""}, {425, ""}, {200, "file"}}, true, 3, 2},
      {"400 fails at once", {{400, "bad"}}, false, 1, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string message = "om_r" + std::to_string(++n);
    platform_.script_resource(message, "f", c.answers);
    log_.clear();
    auto before = resource_requests().size();
    auto sleeps_before = clock_.sleeps().size();
    auto got = run(download_feishu_resource(downloader(), message, ImInboundFile{"f", "a.txt", true}));
    EXPECT_EQ(got.has_value(), c.saved);
    EXPECT_EQ(resource_requests().size() - before, c.requests);
    EXPECT_EQ(resource_requests().back().query, "type=file");
    auto lines = log_.messages_with("[feishu/download] attempt ");
    EXPECT_EQ(lines.size(), c.retry_lines);
    if (!lines.empty()) {
      EXPECT_NE(lines[0].find("attempt 1/3 retryable error msg_id=" + message + " file_key=f err="),
                std::string::npos)
          << lines[0];
    }
    EXPECT_EQ(clock_.sleeps().size() - sleeps_before, c.retry_lines);
    if (!got) {
      EXPECT_EQ(got.error().kind, FeishuDownloadError::Kind::Status);
    }
  }
  for (auto pause : clock_.sleeps()) EXPECT_EQ(pause, std::chrono::milliseconds(500));
}

TEST_F(FeishuDownload, ATokenFailureSendsNothing) {
  platform_.script_resource("om_t", "k", {{200, "x"}});
  auto got = run(download_feishu_resource(downloader(false), "om_t", ImInboundFile{"k", "a.txt", true}));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, FeishuDownloadError::Kind::Token);
  EXPECT_TRUE(resource_requests().empty());
  EXPECT_TRUE(log_.messages_with("[feishu/download]").empty());
}

TEST_F(FeishuDownload, EachAttachmentSucceedsOrFailsOnItsOwn) {
  platform_.script_resource("om_m", "k1", {{200, "first", "text/plain"}});
  platform_.script_resource("om_m", "k3", {{200, "third", "application/pdf"}});
  auto outcome = run(download_feishu_attachments(
      downloader(), "om_m",
      {ImInboundFile{"k1", "notes.TXT", true}, ImInboundFile{"k2", "lost.doc", true},
       ImInboundFile{"k3", "dir/report.pdf", true}}));
  ASSERT_EQ(outcome.saved.size(), 2u);
  EXPECT_EQ(outcome.saved[0].file_name, "notes.TXT");
  EXPECT_EQ(std::filesystem::path(outcome.saved[0].file_path).filename(),
            sha256_hex(std::string("first")) + ".txt");
  EXPECT_EQ(outcome.saved[1].file_name, "dir/report.pdf");
  EXPECT_EQ(std::filesystem::path(outcome.saved[1].file_path).extension(), ".pdf");
  EXPECT_EQ(outcome.failed, (std::vector<std::string>{"lost.doc"}));
  auto lines =
      log_.messages_with("[im/feishu] attachment download failed message_id=om_m file_name=lost.doc error=");
  EXPECT_EQ(lines.size(), 1u);
}

TEST_F(FeishuDownload, UnsafeNamesBecomeAttachmentBin) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a/b\\c.PDF", "c.PDF"},         {"  report.docx ", "report.docx"},
      {"   ", "attachment.bin"},       {"CON", "attachment.bin"},
      {"", "attachment.bin"},          {"dir/", "attachment.bin"},
      {"x\xff.txt", "attachment.bin"}, {"what?.txt", "attachment.bin"},
      {"name.", "attachment.bin"},
  };
  for (const auto& [name, safe] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(feishu_download_file_name(name), safe);
  }
  platform_.script_resource("om_n", "k", {{200, "bytes"}});
  auto got = run(download_feishu_resource(downloader(), "om_n", ImInboundFile{"k", "   ", true}));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->path.extension(), ".bin");
}

}  // namespace
}  // namespace tarvo::web_api
