#include "runtime/managed_runtimes/downloader.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "net/http_client.h"
#include "runtime_fixture.h"
#include "support/test_home.h"

namespace {

using namespace tarvo::runtime::managed_runtimes;
using namespace tarvo::test::runtime_fixture;

struct Recorder : RuntimeDownloadReporter {
  std::vector<RuntimeDownloadProgress> progress;
  std::vector<std::tuple<int, int, std::string>> retries;
  void on_progress(const RuntimeDownloadProgress& p) override { progress.push_back(p); }
  void on_retry(std::uint8_t a, std::uint8_t m, const std::string& e) override { retries.emplace_back(a, m, e); }
};

class RuntimeDownloadTest : public ::testing::Test {
 protected:
  tarvo::testing::TempDir tmp;
  std::optional<ArtifactServer> server;
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  std::vector<std::chrono::milliseconds> waits;
  RuntimeDownloadOptions options;
  std::string payload;
  fs::path downloads() const { return tmp.path() / "downloads"; }

  void SetUp() override {
    server.emplace(tmp.path() / "www");
    ASSERT_TRUE(server->ok()) << "python3 or openssl is missing";
    for (int i = 0; i < 20000; ++i) payload += static_cast<char>('a' + i % 26);
    write_file(server->dir() / "rt.tar.gz", payload);
    options.reporter = recorder;
    options.sleep = [this](std::chrono::milliseconds d) { waits.push_back(d); };
  }
};
using RuntimeDownload = RuntimeDownloadTest;

TEST_F(RuntimeDownload, WholeDownloadReportsProgressAndLeavesOnlyTheFile) {
  auto r = download_runtime_artifact(server->url("/files/rt.tar.gz"), downloads(), options);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, downloads() / "rt.tar.gz");
  EXPECT_EQ(read_file(*r), payload);
  EXPECT_FALSE(fs::exists(partial_download_path(*r)));
  EXPECT_FALSE(fs::exists(partial_record_path(*r)));
  ASSERT_FALSE(recorder->progress.empty());
  EXPECT_EQ(recorder->progress.back().downloaded_bytes, payload.size());
  EXPECT_EQ(recorder->progress.back().total_bytes, payload.size());
  EXPECT_FALSE(recorder->progress.back().resumed);
}

TEST_F(RuntimeDownload, RangeCases) {
  struct Case {
    const char* path;
    bool resumed;
  } cases[] = {{"/files/rt.tar.gz", true}, {"/no-range/rt.tar.gz", false}};
  for (const auto& c : cases) {
    fs::remove_all(downloads());
    recorder->progress.clear();
    write_file(partial_download_path(downloads() / "rt.tar.gz"), payload.substr(0, 40));
    auto r = download_runtime_artifact(server->url(c.path), downloads(), options);
    ASSERT_TRUE(r) << c.path << ": " << r.error().message();
    EXPECT_EQ(read_file(*r), payload) << c.path;
    ASSERT_FALSE(recorder->progress.empty());
    const auto& first = recorder->progress.front();
    EXPECT_EQ(first.resumed, c.resumed) << c.path;
    EXPECT_EQ(first.total_bytes, payload.size()) << c.path;
    if (c.resumed) {
      EXPECT_GT(first.downloaded_bytes, 40u);
    }
  }
  EXPECT_NE(server->requests().find("/files/rt.tar.gz bytes=40-"), std::string::npos) << server->requests();
}

TEST_F(RuntimeDownload, BrokenTransferResumesWithTheNextAttempt) {
  auto r = download_runtime_artifact(server->url("/drop-once/rt.tar.gz"), downloads(), options);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(read_file(*r), payload);
  ASSERT_EQ(recorder->retries.size(), 1u);
  EXPECT_EQ(std::get<0>(recorder->retries[0]), 2);
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(500)}));
  EXPECT_NE(server->requests().find("bytes=" + std::to_string(payload.size() / 2) + "-"), std::string::npos)
      << server->requests();
  EXPECT_TRUE(recorder->progress.back().resumed);
}

TEST_F(RuntimeDownload, StalledTransferFailsAndIsResumed) {
  // Far below the peer's 60 s stall, far above any gap of a live transfer on a loaded machine.
  options.idle_timeout = std::chrono::milliseconds(3000);
  auto r = download_runtime_artifact(server->url("/stall-once/rt.tar.gz"), downloads(), options);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(read_file(*r), payload);
  ASSERT_EQ(recorder->retries.size(), 1u);
  EXPECT_EQ(std::get<2>(recorder->retries[0]).rfind("runtime download network error: ", 0), 0u)
      << std::get<2>(recorder->retries[0]);
  EXPECT_TRUE(recorder->progress.back().resumed);
}

TEST_F(RuntimeDownload, StatusCases) {
  struct Case {
    std::string path;
    std::string message;
    std::size_t retries;
  } cases[] = {
      {"/status/404/rt.tar.gz", "runtime artifact fetch network error: runtime download returned invalid status: 404", 0},
      {"/status/503/rt.tar.gz",
       "runtime artifact fetch network error: runtime download retries exhausted: runtime download returned invalid "
       "status: 503",
       2},
  };
  for (const auto& c : cases) {
    recorder->retries.clear();
    waits.clear();
    auto r = download_runtime_artifact(server->url(c.path), downloads(), options);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(recorder->retries.size(), c.retries) << c.path;
  }
  ASSERT_EQ(recorder->retries.size(), 2u);
  EXPECT_EQ(std::get<0>(recorder->retries[0]), 2);
  EXPECT_EQ(std::get<1>(recorder->retries[0]), 3);
  EXPECT_EQ(std::get<0>(recorder->retries[1]), 3);
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(500), std::chrono::milliseconds(1000)}));
}

TEST_F(RuntimeDownload, CompletePartialGets416WithoutRetry) {
  write_file(partial_download_path(downloads() / "rt.tar.gz"), payload);
  auto r = download_runtime_artifact(server->url("/files/rt.tar.gz"), downloads(), options);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "runtime artifact fetch network error: runtime download returned invalid status: 416");
  EXPECT_TRUE(recorder->retries.empty());
}

// A caller that goes away once every byte is written leaves the whole file, never a partial one that a
// later Range request could not resume.
TEST_F(RuntimeDownload, CancelAfterTheLastByteKeepsTheWholeFile) {
  struct CancelOnLast : Recorder {
    std::shared_ptr<std::atomic<bool>> flag;
    std::uint64_t size = 0;
    void on_progress(const RuntimeDownloadProgress& p) override {
      Recorder::on_progress(p);
      if (p.downloaded_bytes == size) flag->store(true);
    }
  };
  auto cancel_on_last = std::make_shared<CancelOnLast>();
  cancel_on_last->flag = options.cancel_flag;
  cancel_on_last->size = payload.size();
  options.reporter = cancel_on_last;
  auto r = download_runtime_artifact(server->url("/files/rt.tar.gz"), downloads(), options);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(read_file(downloads() / "rt.tar.gz"), payload);
  EXPECT_FALSE(fs::exists(partial_download_path(downloads() / "rt.tar.gz")));
}

TEST_F(RuntimeDownload, CancelBeforeAndDuringTheBody) {
  options.cancel_flag->store(true);
  auto r = download_runtime_artifact(server->url("/files/rt.tar.gz"), downloads(), options);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "runtime artifact fetch network error: runtime download cancelled");
  EXPECT_EQ(server->requests(), "");

  struct CancelOnFirst : Recorder {
    std::shared_ptr<std::atomic<bool>> flag;
    void on_progress(const RuntimeDownloadProgress& p) override {
      Recorder::on_progress(p);
      flag->store(true);
    }
  };
  std::string big(4 << 20, 'z');
  write_file(server->dir() / "big.tar.gz", big);
  auto cancel_on_first = std::make_shared<CancelOnFirst>();
  options.cancel_flag->store(false);
  cancel_on_first->flag = options.cancel_flag;
  options.reporter = cancel_on_first;
  r = download_runtime_artifact(server->url("/files/big.tar.gz"), downloads(), options);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "runtime artifact fetch network error: runtime download cancelled");
  const fs::path part = partial_download_path(downloads() / "big.tar.gz");
  ASSERT_TRUE(fs::exists(part));
  auto record = nlohmann::json::parse(read_file(partial_record_path(downloads() / "big.tar.gz")));
  EXPECT_EQ(record["downloadedBytes"].get<std::uint64_t>(), fs::file_size(part));
  EXPECT_EQ(record["totalBytes"].get<std::uint64_t>(), big.size());
}

TEST_F(RuntimeDownload, NoLengthGivesNullTotal) {
  struct KeepRecord : Recorder {
    fs::path record;
    std::vector<std::string> texts;
    void on_progress(const RuntimeDownloadProgress& p) override {
      Recorder::on_progress(p);
      texts.push_back(read_file(record));
    }
  };
  auto keep = std::make_shared<KeepRecord>();
  keep->record = partial_record_path(downloads() / "rt.tar.gz");
  options.reporter = keep;
  auto r = download_runtime_artifact(server->url("/nolen/rt.tar.gz"), downloads(), options);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_FALSE(keep->progress.empty());
  for (const auto& p : keep->progress) EXPECT_FALSE(p.total_bytes);
  EXPECT_NE(keep->texts.front().find("\"totalBytes\": null"), std::string::npos) << keep->texts.front();
  EXPECT_EQ(keep->texts.front().find("{\n  \"url\": "), 0u);
}

TEST_F(RuntimeDownload, UntrustedAndLocalUrls) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://cdn.example.com/dir/", "untrusted runtime artifact url: https://cdn.example.com/dir/"},
      {"https://127.0.0.1:1/x.tgz", "untrusted runtime artifact url: https://127.0.0.1:1/x.tgz"},
  };
  for (const auto& [url, message] : cases) {
    auto r = download_runtime_artifact(url, downloads(), options);
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error().message(), message);
  }
  auto rel = copy_local_artifact("file://runtime.zip", downloads());
  ASSERT_FALSE(rel);
  EXPECT_EQ(rel.error().message(), "untrusted runtime artifact url: file://runtime.zip");
  auto http = copy_local_artifact("https://cdn.example.com/x", downloads());
  ASSERT_FALSE(http);
  EXPECT_EQ(http.error().message(), "unsupported runtime artifact source: https://cdn.example.com/x");
  fs::create_directories(downloads());
  auto copy = copy_local_artifact("file://" + (server->dir() / "rt.tar.gz").string(), downloads());
  ASSERT_TRUE(copy) << copy.error().message();
  EXPECT_EQ(read_file(*copy), payload);
}

TEST_F(RuntimeDownload, FetchReadsTheManifestOverHttps) {
  const std::string manifest = R"({"bundleVersion":"7","source":"cdn","runtimes":{"primary":{"version":"7","platforms":{
    "linux-x64":{"url":")" + server->url("/files/rt.tar.gz") + R"(","sha256":")" + std::string(64, 'B') + R"("}}}}})";
  write_file(server->dir() / "runtime-manifest.json", manifest);
  auto r = fetch_runtime_artifact(server->url("/files/runtime-manifest.json"), "primary", RuntimePlatform::LinuxX64,
                                  downloads(), options);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->bundle_version, "7");
  EXPECT_EQ(r->sha256, std::string(64, 'B'));
  EXPECT_EQ(read_file(r->archive_path), payload);
  auto missing = fetch_runtime_artifact(server->url("/files/runtime-manifest.json"), "primary",
                                        RuntimePlatform::WindowsX64, downloads(), options);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "runtime artifact manifest error: missing runtime artifact for primary on win32-x64");
  auto gone = fetch_runtime_artifact(server->url("/status/404/m.json"), "primary", RuntimePlatform::LinuxX64,
                                     downloads(), options);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, RuntimeArtifactFetchError::Kind::Network);
}

}  // namespace
