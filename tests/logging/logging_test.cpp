#include "logging/logging.h"

#include <condition_variable>
#include <future>
#include <limits>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "logging/log_writer.h"
#include "support/log_capture.h"
#include "support/own_process.h"
#include "support/test_home.h"

namespace tarvo::logging {
namespace {

using testing::CapturedLines;
using testing::FakeLogClock;
using testing::ScopedTimeZone;
using testing::TempDir;
using testing::utc_time;

// Every test in the suite shares the fixture class (also across files).
using Logging = testing::LoggerTest;

template <class... A>
std::string fields_text(log_format<A...> format, A&&... args) {
  detail::FieldsText out;
  detail::build_fields_text(out, format, args...);
  return std::string(out.view());
}

TEST_F(Logging, MidnightUtcBeginsANewFileWhileStampsStayLocal) {
  TempDir dir;
  testing::write_text_file(dir.path() / "vostrand.2026-12-16", "an earlier line\n");
  clock_->set(utc_time(2026, 12, 16, 23, 59, 59));
  LoggerOptions options;
  options.folder = dir.path();
  options.clock = clock_;
  options.trace_clock = std::make_shared<TraceClock>(clock_, "0badcafe");
  auto logger = Logger::create(std::move(options));
  ASSERT_TRUE(logger) << logger.error().full_text();
  auto& log = **logger;

  log.log(Level::info, "app_lib::test", 1, "before midnight");
  clock_->set(utc_time(2026, 12, 17, 0, 0, 0));
  log.log(Level::info, "app_lib::test", 2, "after midnight");
  // A clock set back does not return to the previous day's file.
  clock_->set(utc_time(2026, 12, 16, 23, 0, 0));
  log.log(Level::info, "app_lib::test", 3, "clock set back");
  ASSERT_TRUE(log.flush(std::chrono::seconds(10)));

  EXPECT_EQ(testing::list_dir(dir.path()),
            (std::vector<std::string>{"vostrand.2026-12-16", "vostrand.2026-12-17"}));
  const std::string id = "[trace=0badcafe.1797465599000.00000]";
  EXPECT_EQ(testing::read_text_file(dir.path() / "vostrand.2026-12-16"),
            "an earlier line\n[2026-12-17 07:59:59][INFO][app_lib::test:1]" + id + " before midnight\n");
  EXPECT_EQ(testing::read_text_file(dir.path() / "vostrand.2026-12-17"),
            "[2026-12-17 08:00:00][INFO][app_lib::test:2]" + id + " after midnight\n" +
                "[2026-12-17 07:00:00][INFO][app_lib::test:3]" + id + " clock set back\n");
}

TEST_F(Logging, DailyFileNamesUseTheUtcDate) {
  using namespace std::chrono;
  auto day = [](int y, unsigned m, unsigned d) {
    return static_cast<std::int64_t>(
        sys_days(year_month_day{year(y), month(m), std::chrono::day(d)}).time_since_epoch().count());
  };
  EXPECT_EQ(daily_log_file_name(0), "vostrand.1970-01-01");
  EXPECT_EQ(daily_log_file_name(day(2026, 12, 17)), "vostrand.2026-12-17");
  EXPECT_EQ(daily_log_file_name(day(2028, 2, 29)), "vostrand.2028-02-29");
}

TEST_F(Logging, SequenceRunsFrom00000To99999AndWraps) {
  TraceClock trace(clock_, "00c0ffee");
  EXPECT_EQ(trace.new_trace_id(), "00c0ffee.1797465900000.00000");
  for (int i = 1; i < 99999; ++i) trace.advance();
  EXPECT_EQ(trace.new_span_id(), "99999");
  EXPECT_EQ(trace.new_span_id(), "00000");
  EXPECT_EQ(trace.new_span_id(), "00001");
}

TEST_F(Logging, TraceMillisecondsNeverGoBackwards) {
  TraceClock trace(clock_, "00c0ffee");
  clock_->set(utc_time(2026, 12, 17, 0, 5, 0) + std::chrono::milliseconds(123));
  EXPECT_EQ(trace.new_trace_id(), "00c0ffee.1797465900123.00000");
  clock_->advance(-std::chrono::minutes(1));
  EXPECT_EQ(trace.new_trace_id(), "00c0ffee.1797465900123.00001");
  clock_->advance(std::chrono::seconds(59));
  EXPECT_EQ(trace.new_trace_id(), "00c0ffee.1797465900123.00002") << "still behind the last time";
  clock_->advance(std::chrono::seconds(1) + std::chrono::milliseconds(1));
  EXPECT_EQ(trace.new_trace_id(), "00c0ffee.1797465900124.00003");
  clock_->set(std::chrono::system_clock::time_point(-std::chrono::hours(24)));  // before 1970
  EXPECT_EQ(trace.new_trace_id(), "00c0ffee.1797465900124.00004");
}

TEST_F(Logging, RaisingTheSpanCounterKeepsLocalNumbersAhead) {
  struct Case {
    std::uint32_t raise_to;
    std::string next;
  };
  const Case cases[] = {
      {12345, "12346"},
      {7, "00043"},
      {42, "00043"},
      {99999, "00000"},
      {std::numeric_limits<std::uint32_t>::max(), "67296"},  // (2^32 - 1 + 1) mod 100000, no overflow
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raise_to);
    TraceClock trace(clock_, "00c0ffee");
    for (int i = 0; i <= 42; ++i) trace.advance();  // the sequence is now 42
    trace.raise(c.raise_to);
    EXPECT_EQ(trace.new_span_id(), c.next);
  }
}

TEST_F(Logging, TraceIdPrefixIsEightHexDigitsOfARandomUuid) {
  TraceClock a(clock_), b(clock_);
  EXPECT_TRUE(std::regex_match(a.prefix(), std::regex("[0-9a-f]{8}"))) << a.prefix();
  EXPECT_NE(a.prefix(), b.prefix());
  EXPECT_TRUE(std::regex_match(new_trace_id(), std::regex(R"([0-9a-f]{8}\.[1-9]\d{12}\.\d{5})")));
}

TEST_F(Logging, FieldsTextWritesTheMessageThenNamedValues) {
  struct Case {
    std::string got;
    std::string want;
  };
  const std::uint64_t big = std::numeric_limits<std::uint64_t>::max();
  const Case cases[] = {
      {fields_text("m", field("count", 3), field("name", "x")), "m count=3 name=x"},
      {fields_text("read {} of {}", 2, std::string("three"), field("ok", true)), "read 2 of three ok=true"},
      {fields_text(""), ""},
      {fields_text("", field("a", 1)), "a=1"},
      {fields_text("m", field("n", big), field("i", -7), field("f", 1.0), field("g", 0.25f)),
       "m n=18446744073709551615 i=-7 f=1.0 g=0.25"},
      // values known only through their formatted form are quoted and escaped
      {fields_text("m", field("error", Error("bad \"x\"\n").context("open"))),
       "m error=\"open: bad \\\"x\\\"\\n\""},
      {fields_text("m", field("path", std::filesystem::path("/tmp/a b"))), "m path=\"/tmp/a b\""},
      {fields_text("m", field("s", debug(std::string("tab\there")))), "m s=\"tab\\there\""},
      {fields_text("m", field("e", display(Error("plain")))), "m e=plain"},
      {fields_text("m", field("c", debug(std::string("\x01")))), "m c=\"\\u{1}\""},
      // "message" replaces what came before; other log.* fields are not written
      {fields_text("m", field("a", 1), field("message", "n"), field("b", 2)), "n b=2"},
      {fields_text("m", field("log.module_path", "x"), field("log.file", "y.cpp"), field("z", 0)), "m z=0"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST_F(Logging, LineShowsLocalTimeLevelTargetLineTraceAndFields) {
  auto lines = std::make_shared<CapturedLines>();
  auto logger = make_logger(lines);
  logger->log(Level::info, "app_lib::web_api", 512, "web API ready", field("port", 18891));
  logger->log(Level::warn, "app_lib::web_api", 9, "", field("log.target", "hyper::client"),
              field("log.line", 77));
  logger->log(Level::error, "app_lib::x", 1, "e");
  logger->log(Level::debug, "app_lib::x", 2, "d");
  logger->log(Level::trace, "app_lib::x", 3, "t");
  ASSERT_TRUE(logger->flush(std::chrono::seconds(10)));
  const std::string t = "[trace=3f2a9c1d.1797465900000.00000] ";
  EXPECT_EQ(lines->lines(),
            (std::vector<std::string>{
                "[2026-12-17 08:05:00][INFO][app_lib::web_api:512]" + t + "web API ready port=18891\n",
                "[2026-12-17 08:05:00][WARN][hyper::client:77]" + t + "\n",
                "[2026-12-17 08:05:00][ERROR][app_lib::x:1]" + t + "e\n",
                "[2026-12-17 08:05:00][DEBUG][app_lib::x:2]" + t + "d\n",
                "[2026-12-17 08:05:00][TRACE][app_lib::x:3]" + t + "t\n",
            }));
}

TEST_F(Logging, SpansCarryTraceAndSpanIdsIntoLines) {
  auto lines = std::make_shared<CapturedLines>();
  auto logger = make_logger(lines);  // process trace id takes sequence 00000
  EXPECT_EQ(logger->process_trace_id(), "3f2a9c1d.1797465900000.00000");

  Span turn = logger->new_span("turn", Level::info, "app_lib::log_context");
  EXPECT_EQ(turn.trace_context(), (TraceContext{"3f2a9c1d.1797465900000.00001", "00002"}));
  Span second_root = logger->new_span("turn", Level::info, "app_lib::log_context");  // same millisecond
  EXPECT_EQ(second_root.trace_context(), (TraceContext{"3f2a9c1d.1797465900000.00003", "00004"}));
  {
    auto in_turn = turn.enter();
    EXPECT_EQ(current_trace_context(), turn.trace_context());
    logger->log(Level::info, "app_lib::chat", 10, "in turn");
    // A child takes the trace id of the current span; an "agent" under an inert parent does too.
    Span child = logger->new_span("agent", Level::info, "app_lib::log_context");
    Span inert_parent;
    Span agent = logger->new_span("agent", Level::info, "app_lib::log_context", &inert_parent);
    EXPECT_EQ(child.trace_context(), (TraceContext{"3f2a9c1d.1797465900000.00001", "00005"}));
    EXPECT_EQ(agent.trace_context(), (TraceContext{"3f2a9c1d.1797465900000.00001", "00006"}));
    // An explicit parent wins over the current span.
    Span under_second = logger->new_span("agent", Level::info, "app_lib::log_context", &second_root);
    EXPECT_EQ(under_second.trace_context()->trace_id, "3f2a9c1d.1797465900000.00003");
    {
      auto in_agent = agent.enter();
      logger->log(Level::info, "app_lib::chat", 11, "in agent");
      // A library span is not admitted by the file filter: lines keep showing the agent span.
      Span library = logger->new_span("request", Level::info, "curl::easy");
      auto in_library = library.enter();
      EXPECT_EQ(current_trace_context(), library.trace_context());
      logger->log(Level::info, "app_lib::chat", 12, "in library span");
    }
    logger->log(Level::info, "app_lib::chat", 13, "back in turn");
  }
  EXPECT_EQ(current_trace_context(), std::nullopt);
  logger->log(Level::info, "app_lib::chat", 14, "outside");
  ASSERT_TRUE(logger->flush(std::chrono::seconds(10)));
  const std::string at = "[2026-12-17 08:05:00][INFO][app_lib::chat:";
  EXPECT_EQ(lines->lines(), (std::vector<std::string>{
                                at + "10][trace=3f2a9c1d.1797465900000.00001 span=00002] in turn\n",
                                at + "11][trace=3f2a9c1d.1797465900000.00001 span=00006] in agent\n",
                                at + "12][trace=3f2a9c1d.1797465900000.00001 span=00006] in library span\n",
                                at + "13][trace=3f2a9c1d.1797465900000.00001 span=00002] back in turn\n",
                                at + "14][trace=3f2a9c1d.1797465900000.00000] outside\n",
                            }));
}

TEST_F(Logging, AtWarnInfoRecordsAreDroppedButSpansStillGetContexts) {
  auto lines = std::make_shared<CapturedLines>();
  auto logger = make_logger(lines);
  set_global_log_level(Level::warn);
  int formatted = 0;
  auto counted = [&formatted] { return ++formatted; };
  Span turn = logger->new_span("turn", Level::info, "app_lib::log_context");
  ASSERT_TRUE(turn.trace_context().has_value());
  auto in_turn = turn.enter();
  logger->log(Level::info, "app_lib::x", 1, "hidden");
  TLOG_INFO("app_lib::x", "hidden {}", counted());  // arguments are not even evaluated
  TLOG_DEBUG("app_lib::x", "hidden {}", counted());
  logger->log(Level::warn, "app_lib::x", 2, "shown");
  ASSERT_TRUE(logger->flush(std::chrono::seconds(10)));
  EXPECT_EQ(formatted, 0);
  EXPECT_EQ(lines->lines(),
            (std::vector<std::string>{"[2026-12-17 08:05:00][WARN][app_lib::x:2][trace=3f2a9c1d."
                                      "1797465900000.00001 span=00002] shown\n"}));
}

TEST_F(Logging, LibraryCategoriesPassOnlyWarnAndError) {
  struct Case {
    Level level;
    std::string target;
    bool admitted;
  };
  const Case cases[] = {
      {Level::info, "curl", false},
      {Level::debug, "boost::beast::websocket::stream", false},
      {Level::info, "app_lib::net::tls::handshake", false},
      {Level::warn, "curl", true},
      {Level::error, "openssl", true},
      {Level::trace, "app_lib::web_api", true},
      {Level::info, "app_lib::net::http_client", true},  // our own client's lines, not its wire chatter
  };
  EXPECT_EQ(kLibraryCategories.size(), 10u);
  for (const auto& c : cases) EXPECT_EQ(Logger::admits(c.level, c.target), c.admitted) << c.target;
}

// Holds the writer inside its first write until released.
class StalledOutput final : public LineOutput {
 public:
  void write(std::string_view line, std::int64_t) override {
    std::unique_lock lock(mutex_);
    if (lines_.empty()) {
      stalled_ = true;
      changed_.notify_all();
      changed_.wait(lock, [this] { return released_; });
    }
    lines_.emplace_back(line);
  }
  // False when the writer did not reach its first write in time.
  [[nodiscard]] bool wait_until_stalled() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [this] { return stalled_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stalled_ = false, released_ = false;
  std::vector<std::string> lines_;
};

TEST_F(Logging, FullQueueDropsTheNewLineWithoutBlockingTheCaller) {
  auto output = std::make_shared<StalledOutput>();
  auto logger = make_logger(output);
  logger->log(Level::info, "app_lib::x", 1, "first");
  ASSERT_TRUE(output->wait_until_stalled()) << "the writer never reached its first write";

  auto callers = std::async(std::launch::async, [&] {
    for (int i = 0; i < 128000; ++i) logger->log(Level::info, "app_lib::x", 2, "{}", i);
    logger->log(Level::info, "app_lib::x", 3, "the 128,001st");
    logger->log(Level::info, "app_lib::x", 3, "and the next");
  });
  bool returned = callers.wait_for(std::chrono::seconds(120)) == std::future_status::ready;
  EXPECT_TRUE(returned) << "a caller blocked on the stalled writer";
  EXPECT_EQ(logger->dropped_lines(), returned ? 2u : 0u);
  output->release();
  callers.wait();
  ASSERT_TRUE(logger->flush(std::chrono::seconds(120)));

  auto lines = output->lines();
  ASSERT_EQ(lines.size(), 128001u);
  EXPECT_NE(lines[0].find("] first\n"), std::string::npos);
  for (int i : {0, 1, 64000, 127999}) {
    EXPECT_NE(lines[static_cast<std::size_t>(i) + 1].find("] " + std::to_string(i) + "\n"), std::string::npos)
        << "queue order kept";
  }
}

TEST_F(Logging, UnusableFolderGivesAnErrorNamingTheStep) {
  if (testing::ran_in_a_process_of_its_own()) return;  // needs a process without the process logger
  TempDir dir;
  testing::write_text_file(dir.path() / "logs", "a file where the folder should be");
  auto installed = init_logging(dir.path() / "logs" / "inner");
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().message(), "cannot set up the daily log file");
  EXPECT_NE(installed.error().full_text().find((dir.path() / "logs" / "inner").string()), std::string::npos)
      << installed.error().full_text();
  EXPECT_EQ(installed_logger(), nullptr) << "nothing is installed after a failure";
}

}  // namespace
}  // namespace tarvo::logging
