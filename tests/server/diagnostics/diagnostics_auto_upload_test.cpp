/*
 * Three levels are tested here: the helpers that read new lines, store the watermark and plan a
 * capped upload; whole runs of upload_new_diagnostics against the loopback cloud; and the timed
 * loop with a stand-alone runner. A run picks up each source at the offset kept in the watermark,
 * sends what is new in chunks, and saves the new offsets only after success. Several tests
 * therefore run the upload twice or more on one fixture and compare the watermark file between
 * runs. The manual clock supplies the upload time, the day of the log file and the loop's waits,
 * so no test waits for real time.
 */
#include "server/diagnostics/diagnostics_auto_upload.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "common/async/block_on.h"
#include "common/async/manual_clock.h"
#include "common/async/spawn.h"
#include "diagnostics_fixture.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace tarvo::server::diagnostics {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fixture::lines;
using fixture::read;
using fixture::write;

// Runs against the loopback cloud, signed in, with the time of a manual clock.
class DiagnosticsAutoUploadTest : public fixture::DiagnosticsTest {
 protected:
  // Blocks until the run ends. The value is the number of chunks sent, so 0 means a run that
  // succeeded with nothing to send.
  tl::expected<std::uint64_t, std::string> upload(std::shared_ptr<auth::AuthManager> auth,
                                                  const char* reason) {
    return run(upload_new_diagnostics(std::move(auth), sources_, reason, clock_));
  }
  // The tests also use its mere existence: after a run that sent nothing or was refused on a fresh
  // fixture, there must be no such file.
  fs::path watermark() const { return sources_.log_root / ".diag-watermark.json"; }
  fs::path file() const { return tmp_.path() / "f.log"; }

  // Starts at 2024-01-01T00:00:00 UTC, which the expected upload time and log file name below rely
  // on.
  async::ManualClock clock_;
};
using DiagnosticsAutoUpload = DiagnosticsAutoUploadTest;

// The reader returns only text up to the last line feed, and an offset that a later call can
// resume from.
TEST_F(DiagnosticsAutoUpload, NewCompleteLines) {
  EXPECT_EQ(read_new_complete_lines(file(), 0).offset, 0u) << "missing";
  write(file(), "");
  EXPECT_EQ(read_new_complete_lines(file(), 5).offset, 0u) << "empty";
  write(file(), "ab\ncd\nef");
  struct Case {
    std::uint64_t offset;
    std::string text;
    std::uint64_t next;
  };
  // The file has 8 bytes and its last line feed is byte 5, so reading stops at 6 and "ef" is left
  // for later. Offset 8 is the exact end: nothing is new and it stays 8. Offset 99 lies past the
  // end, as after a file was replaced by a shorter one, so reading starts again from 0.
  const Case cases[] = {{0, "ab\ncd\n", 6}, {3, "cd\n", 6}, {6, "", 6}, {8, "", 8}, {99, "ab\ncd\n", 6}};
  for (const auto& c : cases) {
    auto got = read_new_complete_lines(file(), c.offset);
    EXPECT_EQ(got.text, c.text) << c.offset;
    EXPECT_EQ(got.offset, c.next) << c.offset;
  }
  // Bytes, not characters; invalid bytes replaced in the text only.
  write(file(), "\xff\xfe\n\xe4\xbd\xa0\n");
  // The file holds 2 + 1 + 3 + 1 = 7 bytes, but each invalid byte becomes a 3-byte replacement
  // character, giving 11 bytes of text. When lossless is false, a file offset can't be computed
  // from the text's size.
  auto lossy = read_new_complete_lines(file(), 0);
  EXPECT_EQ(lossy.offset, 7u);
  EXPECT_FALSE(lossy.lossless);
  EXPECT_EQ(lossy.text, "\xef\xbf\xbd\xef\xbf\xbd\n\xe4\xbd\xa0\n");
  // Reading from the offset gives what reading from the start gives after it.
  write(file(), lines(100));
  auto whole = read_new_complete_lines(file(), 0);
  // Offset 500 falls inside a line: ten 8-byte lines and 46 of 9 bytes end at 494, so this starts
  // 6 bytes into the line of n=56. The reader takes the offset as given and doesn't move it to a
  // line start.
  auto tail = read_new_complete_lines(file(), 500);
  EXPECT_EQ(whole.text.substr(500), tail.text);
}

// Reading has no failure result: text that isn't a JSON object, a negative offset or an offset
// given as a string yields the default, and unknown members are ignored. The worst outcome is that
// old lines are sent again.
TEST_F(DiagnosticsAutoUpload, WatermarkReadLenientlyWrittenPretty) {
  const fs::path root = tmp_.path() / "root";
  const std::pair<const char*, DiagWatermark> cases[] = {
      {"[]", {}},
      {"not json", {}},
      {R"({"vostrand_log_offset":-1})", {}},
      {R"({"metrics_jsonl_offset":"7"})", {}},
      {R"({"metrics_jsonl_offset":7,"other":1})", {0, 7, "", ""}},
      {R"({"vostrand_log_offset":3,"metrics_jsonl_offset":4,"last_upload_at":"t"})", {3, 4, "t", ""}},
  };
  for (const auto& [text, want] : cases) {
    write(root / ".diag-watermark.json", text);
    EXPECT_EQ(read_diag_watermark(root), want) << text;
  }
  const DiagWatermark w{5, 6, "2024-01-01T00:00:00+00:00", "vostrand.2024-01-01"};
  ASSERT_TRUE(write_diag_watermark(root, w));
  EXPECT_EQ(read(root / ".diag-watermark.json"),
            "{\n  \"vostrand_log_offset\": 5,\n  \"metrics_jsonl_offset\": 6,\n  \"last_upload_at\": "
            "\"2024-01-01T00:00:00+00:00\",\n  \"vostrand_log_file\": \"vostrand.2024-01-01\"\n}");
  // The text goes to this temporary file first and is then renamed over the watermark, so a
  // successful write leaves none behind.
  EXPECT_FALSE(fs::exists(root / ".diag-watermark.json.tmp"));
  EXPECT_EQ(read_diag_watermark(root), w);
  // A folder in the watermark's place: the rename fails with its text.
  const fs::path blocked = tmp_.path() / "blocked";
  // A file can't be renamed over a directory, so the write gets as far as its last step and fails
  // there.
  fs::create_directories(blocked / ".diag-watermark.json" / "x");
  auto refused = write_diag_watermark(blocked, w);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().rfind("watermark rename: ", 0), 0u) << refused.error();
}

// The cap keeps the log chunks first; the offsets move past what is sent.
TEST_F(DiagnosticsAutoUpload, Cap) {
  // Makes each line exactly kAppLogChunkBytes long with its line feed, so the number of lines
  // equals the number of chunks. The start of 100 is not zero, so a plan that gave offsets
  // relative to the text instead of the file would show.
  auto log_of = [](std::size_t chunks) {
    NewLines n;
    n.start = 100;
    for (std::size_t i = 0; i < chunks; ++i)
      n.text.append(kAppLogChunkBytes - 1, 'a' + static_cast<char>(i % 26)).append("\n");
    n.offset = n.start + n.text.size();
    return n;
  };
  // Each kEventsPerChunk lines fill one event chunk; the start differs from the log's so that
  // mixed-up offsets would show too.
  auto metrics_of = [](std::size_t event_chunks) {
    NewLines n;
    n.start = 10;
    n.text = lines(event_chunks * kEventsPerChunk);
    n.offset = n.start + n.text.size();
    return n;
  };
  struct Case {
    std::size_t log_chunks, event_chunks;
    std::size_t sent_log, sent_events;
    bool capped;
  };
  // At most 50 chunks go in one run. With 10 + 45 the log takes 10 and leaves 40 for events; with
  // 60 + 5 the log uses all 50 and no event goes. 20 + 30 is exactly 50, which doesn't count as
  // capped.
  const Case cases[] = {
      {60, 5, 50, 0, true}, {10, 45, 10, 40, true}, {20, 30, 20, 30, false}, {0, 60, 0, 50, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.log_chunks << "+" << c.event_chunks);
    const NewLines log = log_of(c.log_chunks), metrics = metrics_of(c.event_chunks);
    auto plan = plan_auto_upload(log, metrics);
    EXPECT_EQ(plan.capped, c.capped);
    EXPECT_EQ(plan.chunks.app_log.size(), c.sent_log);
    EXPECT_EQ(plan.chunks.events.size(), c.sent_events);
    if (!c.capped) {
      EXPECT_EQ(plan.next.vostrand_log_offset, log.offset);
      EXPECT_EQ(plan.next.metrics_jsonl_offset, metrics.offset);
    } else if (c.sent_events == 0) {
      // Only the 50 sent log chunks are passed over. The metrics offset stays at its start, as
      // none of its events went.
      EXPECT_EQ(plan.next.vostrand_log_offset, log.start + 50 * kAppLogChunkBytes);
      EXPECT_EQ(plan.next.metrics_jsonl_offset, metrics.start);
    } else {
      EXPECT_EQ(plan.next.vostrand_log_offset, log.offset);
      // Just after the line of the last event sent.
      const std::string sent_lines = lines(c.sent_events * kEventsPerChunk);
      EXPECT_EQ(plan.next.metrics_jsonl_offset, metrics.start + sent_lines.size());
    }
  }
}

// Three runs share one watermark: the backlog, a run with nothing new, and one with a completed
// line and a new log file.
TEST_F(DiagnosticsAutoUpload, StartupSendsTheBacklogThenNothingNew) {
  write(sources_.metrics_file, lines(1200) + "{\"partial\":");
  auto auth = signed_in(login_);
  auto first = upload(auth, "startup");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, 3u);
  const auto calls = account_->calls(test::AccountEndpoint::Diagnostics);
  ASSERT_EQ(calls.size(), 3u);
  // 1200 events in groups of 500 give chunks of 500, 500 and 200.
  EXPECT_EQ(json::parse(calls[2].request.body)["events"].size(), 200u);
  EXPECT_EQ(json::parse(calls[0].request.body)["report_reason"], "startup");
  const DiagWatermark w = read_diag_watermark(sources_.log_root);
  EXPECT_EQ(w.metrics_jsonl_offset, lines(1200).size()) << "the partial line stays for later";
  // No log file exists yet, so the offset is 0, but the day's file name is recorded all the same.
  // When that file appears later the same day, it is read from its first byte.
  EXPECT_EQ(w.vostrand_log_offset, 0u);
  EXPECT_EQ(w.last_upload_at, "2024-01-01T00:00:00+00:00");
  EXPECT_EQ(w.vostrand_log_file, "vostrand.2024-01-01");
  const std::string before = read(watermark());

  // The clock now reads 00:15, so a rewritten watermark would carry a new last_upload_at and
  // differ from the saved text.
  clock_.advance(900s);
  auto second = upload(auth, "periodic");
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, 0u);
  EXPECT_EQ(read(watermark()), before) << "nothing new: the watermark is not written";
  EXPECT_EQ(sent(), 3u);

  // The completed line goes next time, and today's log from its start.
  write(sources_.metrics_file, "1}\n", std::ios::app);
  write(todays_log_file(sources_.log_root, clock_.wall_now()), "hello\n");
  // Log chunks go before event chunks, so of the five calls so far the log is call 3 and the
  // completed event is call 4.
  auto third = upload(auth, "periodic");
  ASSERT_TRUE(third) << third.error();
  EXPECT_EQ(*third, 2u);
  const auto last = account_->calls(test::AccountEndpoint::Diagnostics);
  EXPECT_EQ(json::parse(last[3].request.body)["app_log"], "hello\n");
  EXPECT_EQ(json::parse(last[4].request.body)["events"], json::array({json{{"partial", 1}}}));
  EXPECT_EQ(read_diag_watermark(sources_.log_root).vostrand_log_offset, 6u);
}

// Without a login the periodic upload is a success with 0 chunks, not an error. After a refusal
// the offsets aren't saved, so the next run offers the same lines again.
TEST_F(DiagnosticsAutoUpload, NotSignedInReadsNothingAndARefusalKeepsTheOffsets) {
  write(sources_.metrics_file, lines(3));
  auto nobody = upload(manager(), "startup");
  ASSERT_TRUE(nobody);
  EXPECT_EQ(*nobody, 0u);
  EXPECT_EQ(sent(), 0u);
  EXPECT_FALSE(fs::exists(watermark()));

  account_->queue_path_answer("POST", "/v1/diagnostics", 500, "down");
  auto refused = upload(signed_in(login_), "periodic");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "上传失败 chunk=0 状态=500 Internal Server Error: down");
  EXPECT_FALSE(fs::exists(watermark()));
}

// A capped backlog drains over the following runs instead of being offered again every time.
TEST_F(DiagnosticsAutoUpload, CappedBacklogDrains) {
  write(sources_.metrics_file, lines(60 * kEventsPerChunk));
  auto auth = signed_in(login_);
  auto first = upload(auth, "startup");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, 50u);
  // The first run stops after 50 * 500 = 25000 lines, n=0 to n=24999, so the next one must begin
  // with n=25000.
  EXPECT_EQ(read_diag_watermark(sources_.log_root).metrics_jsonl_offset, lines(50 * kEventsPerChunk).size());
  auto second = upload(auth, "periodic");
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, 10u);
  const auto calls = account_->calls(test::AccountEndpoint::Diagnostics);
  ASSERT_EQ(calls.size(), 60u);
  EXPECT_EQ(json::parse(calls[50].request.body)["events"][0], (json{{"n", 25000}}));
  // The total counts the chunks of this run alone, not the 60 of the whole backlog.
  EXPECT_EQ(json::parse(calls[50].request.body)["chunk_total"], 10);
}

// The loop on a manual clock: 30 s, then every 900 s; a periodic 401 waits an hour, a startup one does not.
TEST_F(DiagnosticsAutoUpload, TimerAndBackOff) {
  async::Runtime runtime(tarvo::test::checked_runtime_options());
  runtime.start();
  async::ManualClock clock;
  // The runner appends to calls on the runtime's threads while the test thread reads the count, so
  // both take this lock.
  std::mutex mutex;
  std::vector<std::pair<std::string, std::chrono::seconds>> calls;
  const auto start = clock.now();
  // Takes the place of the real upload and records why and when the loop called it, in seconds
  // since the start.
  DiagnosticsRun runner = [&](std::string reason) -> async::Task<tl::expected<std::uint64_t, std::string>> {
    std::size_t n = 0;
    {
      std::lock_guard lock(mutex);
      calls.emplace_back(reason, std::chrono::duration_cast<std::chrono::seconds>(clock.now() - start));
      n = calls.size();
    }
    // Every run but the third is refused for its credentials.
    if (n == 3) co_return 2u;
    co_return tl::unexpected(std::string("上传失败 chunk=0 状态=401 Unauthorized: "));
  };
  auto count = [&] {
    std::lock_guard lock(mutex);
    return calls.size();
  };
  tarvo::testing::ProcessLog log("app_lib::diagnostics");
  auto task = async::spawn(runtime.executor(), [&]() -> async::Task<void> {
    co_await run_diagnostics_auto_upload_loop(clock, runner);
  });
  // The loop must be asleep before the clock moves. If time advanced earlier, its first wait would
  // be counted from the later time and each expected moment would shift.
  ASSERT_TRUE(tarvo::test::wait_until([&] { return clock.sleepers() == 1; }));
  clock.advance(29s);
  ASSERT_TRUE(tarvo::test::wait_until([&] { return clock.sleepers() == 1; }));
  EXPECT_EQ(count(), 0u);
  clock.advance(1s);  // startup at 30 s, refused: no back-off, the first periodic run at 930 s
  // Both conditions are needed: the runner raises the count before the loop has set its next wait,
  // so the count alone would let the clock advance too early.
  ASSERT_TRUE(tarvo::test::wait_until([&] { return count() == 1 && clock.sleepers() == 1; }));
  clock.advance(900s);  // periodic at 930 s, refused: an hour's wait
  ASSERT_TRUE(tarvo::test::wait_until([&] { return count() == 2 && clock.sleepers() == 1; }));
  clock.advance(3600s);  // the overdue tick fires once at 4530 s
  ASSERT_TRUE(tarvo::test::wait_until([&] { return count() == 3 && clock.sleepers() == 1; }));
  // This stops at 4800 s, between two ticks. The ticks missed during the back-off (1830, 2730 and
  // 3630 s) must not be made up by extra runs.
  clock.advance(270s);  // the grid: 930 + 5 * 900 = 5430 s
  ASSERT_TRUE(tarvo::test::wait_until([&] { return clock.sleepers() == 1; }));
  EXPECT_EQ(count(), 3u);
  clock.advance(630s);
  ASSERT_TRUE(tarvo::test::wait_until([&] { return count() == 4 && clock.sleepers() == 1; }));
  // The task holds references to the locals above, so it is aborted and joined before the runtime
  // stops and they go out of scope.
  task.abort();
  (void)async::block_on(runtime.executor(), task.join());
  runtime.stop();
  const std::vector<std::pair<std::string, std::chrono::seconds>> want = {
      {"startup", 30s}, {"periodic", 930s}, {"periodic", 4530s}, {"periodic", 5430s}};
  EXPECT_EQ(calls, want);
  // Three of the four runs got a 401, but only the periodic ones at 930 s and 5430 s back off; the
  // startup run logs its failure instead.
  EXPECT_EQ(log.messages_with("[diag-auto] auth error detected — backing off 1h before next attempt").size(),
            2u);
  EXPECT_EQ(log.messages_with("[diag-auto] startup upload failed: ").size(), 1u);
  EXPECT_EQ(log.messages_with("[diag-auto] periodic uploaded 2 chunks").size(), 1u);
}

}  // namespace
}  // namespace tarvo::server::diagnostics
