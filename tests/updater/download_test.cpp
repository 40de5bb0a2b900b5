// The resumable package download against the loopback update service: attempts and waits as the faults
// call for them, "Range" requests that continue the file where it ends, the cache record afterwards, the
// events, and the addresses and versions refused before a file is written.
#include "updater/download.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/async/block_on.h"
#include "common/async/notify.h"
#include "common/async/runtime.h"
#include "common/async/spawn.h"
#include "common/async/task.h"
#include "support/checked_runtime.h"
#include "support/log_capture.h"
#include "support/test_home.h"
#include "support/update_fixture.h"
#include "support/wait.h"
#include "updater/cache.h"

namespace tarvo::updater {
namespace {

namespace fs = std::filesystem;
using Fault = test::UpdateFixture::Fault;
using namespace std::chrono_literals;

// The first n bytes of a generated package. A shorter n gives a true prefix of the whole, so a
// resumed file can be compared with the full package byte by byte.
std::string package_bytes(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(test::UpdateFixture::generated_byte(i));
  return out;
}

// Collects emitted events in order. The emitter holds a pointer to this object, which must
// therefore outlive the download. The payloads are ordered, so their dumps can be compared as
// text.
struct Events {
  std::mutex mutex;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> list;
  EventEmitter emitter() {
    return [this](const std::string& name, const nlohmann::ordered_json& payload) {
      // Events can arrive from the runtime's threads, and two downloads may share one list.
      std::lock_guard lock(mutex);
      list.emplace_back(name, payload);
    };
  }
};

// The loopback update service, a data home and a runtime to download with.
class Downloads {
 public:
  Downloads() { runtime_.start(); }
  // Stopped here, before any member goes, so that no task still uses the home, the service or the
  // events while they are destroyed.
  ~Downloads() { runtime_.stop(); }
  // Runs one download to its end on the calling thread's time. The sleeper only notes the seconds
  // asked for and returns at once, so a row with waits of 2, 8 and 30 costs no real delay.
  Result<nlohmann::ordered_json> download(DownloadArgs args) {
    Sleeper sleeper = [this](std::chrono::seconds wait) -> async::Task<void> {
      waits_.push_back(static_cast<int>(wait.count()));
      // The record after a transient failure names the new offset and is not complete.
      auto meta = parse_cache_meta(testing::read_text_file(cache_dir() / "meta.json"));
      if (meta) metas_at_wait_.push_back(*meta);
      co_return;
    };
    // The sleeper is a local of this function; that is enough because block_on returns only when
    // the download has finished.
    return async::block_on(runtime_.executor(),
                           updater_download(home_.path(), std::move(args), events_.emitter(), sleeper));
  }
  fs::path cache_dir() const { return updater_cache_dir(home_.path()); }
  fs::path package(const std::string& version) const { return cache_dir() / (version + ".tar.gz"); }

  testing::TempDir home_;
  test::UpdateFixture fixture_;
  Events events_;
  std::vector<int> waits_;
  std::vector<CacheMeta> metas_at_wait_;
  // Declared last, so it is built after everything a task may use and destroyed before it.
  async::Runtime runtime_{test::checked_runtime_options()};
};

TEST(UpdaterDownload, AttemptAndWaitRows) {
  Downloads d;
  constexpr std::size_t kSize = 100'000;
  struct Row {
    const char* name;
    std::size_t on_disk;  // bytes of the package already in the cache
    std::uint64_t expected;
    // Used up one per request, in order; once they run out the service answers normally.
    std::vector<Fault> faults;
    std::vector<std::string> ranges;  // the Range header of each request ("" for none)
    // Seconds asked of the sleeper between attempts. A restart from 0 shows up as a second request
    // in `ranges` with no entry here.
    std::vector<int> waits;
    std::string error;  // empty: the package ends complete
  };
  // 100,000 * 40 / 100 is 40,000, so the request after the cut must ask for "bytes=40000-".
  const std::string cut = "bytes=" + std::to_string(kSize * 40 / 100) + "-";
  // Four 503 answers use up all attempts, with three waits between them. A 404 or a wrong
  // content-range ends the download at once. An ignored range or a 416 makes it ask again without
  // a range, inside the same attempt. The short body leaves 50,000 bytes, and the next attempt
  // continues from there. A file that already has the expected 100,000 bytes needs no request,
  // while one of 100,010 is dropped and fetched anew.
  const Row rows[] = {
      {"whole at once", 0, kSize, {}, {""}, {}, ""},
      {"no size given", 0, 0, {}, {""}, {}, ""},
      {"cut at 40 % resumes", 0, kSize, {Fault::cut_at_40_percent}, {"", cut}, {2}, ""},
      {"partial file resumes", 30'000, kSize, {}, {"bytes=30000-"}, {}, ""},
      {"503 four times",
       0,
       kSize,
       {Fault::status_503, Fault::status_503, Fault::status_503, Fault::status_503},
       {"", "", "", ""},
       {2, 8, 30},
       "http 503"},
      {"503 then whole", 0, kSize, {Fault::status_503}, {"", ""}, {2}, ""},
      {"404 once", 0, kSize, {Fault::status_404}, {""}, {}, "http 404"},
      {"200 instead of 206 restarts from 0",
       30'000,
       kSize,
       {Fault::whole_instead_of_206},
       {"bytes=30000-", ""},
       {},
       ""},
      {"416 restarts from 0", 30'000, kSize, {Fault::status_416}, {"bytes=30000-", ""}, {}, ""},
      {"200 with the length already on disk",
       kSize,
       0,
       {Fault::whole_instead_of_206},
       {"bytes=100000-"},
       {},
       ""},
      {"short body is a size mismatch",
       0,
       kSize,
       {Fault::short_body},
       {"", "bytes=" + std::to_string(kSize / 2) + "-"},
       {2},
       ""},
      {"content-range elsewhere",
       30'000,
       kSize,
       {Fault::wrong_content_range},
       {"bytes=30000-"},
       {},
       "content-range starts at byte 30001, not at the requested 30000"},
      {"already complete", kSize, kSize, {}, {}, {}, ""},
      {"larger than expected starts over", kSize + 10, kSize, {}, {""}, {}, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Every row downloads version 1.4.0 into the same folder, so a file or record left by the row
    // before would change where this one starts.
    fs::remove_all(d.cache_dir());
    d.waits_.clear();
    d.metas_at_wait_.clear();
    d.events_.list.clear();
    // The row's index goes into the package name, which keeps its faults and requests apart from
    // those of other rows on the shared service.
    const std::string name = std::string("p") + std::to_string(&row - rows) + ".tar.gz";
    d.fixture_.set_generated_package(name, kSize);
    d.fixture_.script_faults(name, row.faults);
    // No record is written beside the partial file: the download must resume from the file's
    // length alone.
    if (row.on_disk > 0) testing::write_text_file(d.package("1.4.0"), package_bytes(row.on_disk));
    // Must exist before the download starts, or its log lines would be missed.
    testing::ProcessLog log("app_lib::updater");
    auto answer = d.download({d.fixture_.package_url(name), "1.4.0", row.expected, "e-1"});

    std::vector<std::string> ranges;
    for (const auto& r : d.fixture_.package_requests(name)) {
      ranges.push_back(r.header("Range"));
      EXPECT_FALSE(r.headers.contains("If-None-Match"));  // the etag is only recorded
    }
    EXPECT_EQ(ranges, row.ranges);
    EXPECT_EQ(d.waits_, row.waits);
    for (const auto& meta : d.metas_at_wait_) EXPECT_FALSE(meta.complete);
    // The record is there after a failure too, with the etag and `complete` false, which is what a
    // later run resumes from.
    auto meta = parse_cache_meta(testing::read_text_file(d.cache_dir() / "meta.json"));
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->etag, "e-1");
    if (row.error.empty()) {
      ASSERT_TRUE(answer) << answer.error().full_text();
      EXPECT_EQ(*answer, nullptr);
      // Compared inside EXPECT_TRUE so that a mismatch does not print two texts of 100,000 bytes.
      EXPECT_TRUE(testing::read_text_file(d.package("1.4.0")) == package_bytes(kSize));
      EXPECT_TRUE(meta->complete);
      EXPECT_EQ(meta->downloaded_size, kSize);
      // Holds also for the rows that pass 0 as expected size: the record then gets the real
      // length.
      EXPECT_EQ(meta->expected_size, kSize);
      // Asks the cache the way a later check would, with the same address and etag, to show that
      // the two agree on what a finished download is.
      auto check =
          updater_check_cache(d.cache_dir(), "1.4.0", row.expected, d.fixture_.package_url(name), "e-1");
      EXPECT_EQ(check.status, CacheStatus::Complete);
      EXPECT_EQ(check.downloaded_size, kSize);
      ASSERT_FALSE(d.events_.list.empty());
      const auto& last = d.events_.list.back();
      EXPECT_EQ(last.first, "updater:download-progress");
      EXPECT_EQ(
          last.second.dump(),
          nlohmann::ordered_json({{"version", "1.4.0"}, {"downloaded", kSize}, {"total", kSize}}).dump());
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().full_text(), row.error);
      // The failure event comes last, after any progress events, and carries the same text as the
      // returned error.
      ASSERT_FALSE(d.events_.list.empty());
      EXPECT_EQ(d.events_.list.back().first, "updater:download-failed");
      EXPECT_EQ(d.events_.list.back().second.dump(),
                nlohmann::ordered_json({{"version", "1.4.0"}, {"error", row.error}}).dump());
      EXPECT_FALSE(meta->complete);
      if (row.error == "http 404") {
        EXPECT_EQ(log.messages_with("[updater] error is NOT transient, giving up").size(), 1u);
      }
    }
    // Only the rows with exactly one wait are checked for this line.
    if (row.waits == std::vector<int>{2}) {
      EXPECT_EQ(log.messages_with("[updater] sleeping 2s before retry attempt 1").size(), 1u);
    }
  }
}

TEST(UpdaterDownload, ProgressRisesChunkByChunk) {
  Downloads d;
  constexpr std::size_t kSize = 3 << 20;
  d.fixture_.set_generated_package("big", kSize);
  ASSERT_TRUE(d.download({d.fixture_.package_url("big"), "2.0.0", kSize, ""}));
  // At least the opening event at 0 and the closing one at the full size.
  ASSERT_GE(d.events_.list.size(), 2u);
  std::uint64_t previous = 0;
  for (const auto& [name, payload] : d.events_.list) {
    EXPECT_EQ(name, "updater:download-progress");
    EXPECT_EQ(payload["total"], kSize);
    // Equal values may follow each other, but the count must not go back.
    EXPECT_GE(payload["downloaded"].get<std::uint64_t>(), previous);
    previous = payload["downloaded"].get<std::uint64_t>();
  }
  EXPECT_EQ(d.events_.list.front().second["downloaded"], 0);
  EXPECT_EQ(previous, kSize);
}

TEST(UpdaterDownload, RefusedBeforeAnyFileIsWritten) {
  Downloads d;
  d.fixture_.set_generated_package("ok", 1000);
  // The address asked for is plain http and passes the scheme check; the refusal has to come when
  // the redirect to a file address is followed.
  d.fixture_.server().route("GET", "/to-file", test::HttpTestServer::redirect("file:///etc/passwd"));
  struct Row {
    const char* name;
    std::string url;
    std::string version;
    std::string error_part;
  };
  const Row rows[] = {
      {"file address", "file:///etc/passwd", "1.4.0", "unsupported package address scheme `file`"},
      {"ftp address", "ftp://127.0.0.1/p", "1.4.0", "unsupported package address scheme `ftp`"},
      {"redirect to a file", d.fixture_.server().url("/to-file"), "1.4.0", "send http request"},
      {"climbing version", d.fixture_.package_url("ok"), "../x", "names no package file"},
      {"version with a colon", d.fixture_.package_url("ok"), "a:b", "names no package file"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(d.cache_dir());
    d.waits_.clear();
    auto answer = d.download({row.url, row.version, 1000, ""});
    ASSERT_FALSE(answer);
    // Only a part of the text is compared, as the messages also carry details or causes.
    EXPECT_NE(answer.error().full_text().find(row.error_part), std::string::npos)
        << answer.error().full_text();
    EXPECT_TRUE(d.waits_.empty());  // not transient: no second attempt
    // Package files are counted, not the folder itself, which may exist.
    std::size_t files = 0;
    if (fs::exists(d.cache_dir()))
      for (const auto& e : fs::directory_iterator(d.cache_dir())) files += e.path().extension() == ".gz";
    EXPECT_EQ(files, 0u);
    // From global/updater, the version "../x" would lead to global/x.tar.gz, outside the cache
    // folder.
    EXPECT_FALSE(fs::exists(d.home_.path() / "global" / "x.tar.gz"));
  }
  // The bad versions came with a working address, so no request for it shows that the version is
  // checked before anything is sent.
  EXPECT_TRUE(d.fixture_.package_requests("ok").empty());
}

TEST(UpdaterDownload, SecondDownloadWaitsForTheFirst) {
  Downloads d;
  d.fixture_.set_generated_package("a", 5000);
  d.fixture_.set_generated_package("b", 5000);
  // One 503 sends the first download into its wait, where the sleeper below holds it for as long
  // as the test needs.
  d.fixture_.script_faults("a", {Fault::status_503});
  async::Notify release;
  std::atomic<bool> first_waiting{false};
  Sleeper held = [&](std::chrono::seconds) -> async::Task<void> {
    first_waiting = true;
    co_await release.notified();
  };
  // Both tasks refer to these and to the other locals by reference, so they must be joined before
  // the test returns.
  const DownloadArgs a_args{d.fixture_.package_url("a"), "1.0.1", 5000, ""};
  const DownloadArgs b_args{d.fixture_.package_url("b"), "1.0.2", 5000, ""};
  auto first = async::spawn(d.runtime_.executor(), [&]() -> async::Task<void> {
    (void)co_await updater_download(d.home_.path(), a_args, d.events_.emitter(), held);
  });
  // The second may start only once the first is surely inside its wait; started earlier, it could
  // take the lock first.
  ASSERT_TRUE(test::wait_until([&] { return first_waiting.load(); }, 30s));
  auto second = async::spawn(d.runtime_.executor(), [&]() -> async::Task<void> {
    (void)co_await updater_download(d.home_.path(), b_args, d.events_.emitter(), real_sleeper());
  });
  // The second is queued behind the lock the first holds through its wait: it has asked nothing yet.
  ASSERT_TRUE(test::wait_until([] { return download_waiters() == 1; }, 30s));
  EXPECT_TRUE(d.fixture_.package_requests("b").empty());
  async::block_on(d.runtime_.executor(), [&]() -> async::Task<void> {
    // Ends the first download's wait. It then makes its second attempt, finishes and lets the
    // second download go on.
    release.notify_one();
    co_return;
  }());
  async::block_on(d.runtime_.executor(), [&]() -> async::Task<void> {
    (void)co_await first.join();
    (void)co_await second.join();
  }());
  const auto a = d.fixture_.package_requests("a");
  const auto b = d.fixture_.package_requests("b");
  // Two requests for the first, the 503 and its retry, and one for the second, which meets no
  // fault.
  ASSERT_EQ(a.size(), 2u);
  ASSERT_EQ(b.size(), 1u);
  const auto all = d.fixture_.requests();
  EXPECT_EQ(all.back().path, "/packages/b");  // after both of a's
}

}  // namespace
}  // namespace tarvo::updater
