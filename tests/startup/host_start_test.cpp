/*
 * Checks how a host start turns the saved log level into a running logger. Level names are tested
 * as bare text, then as a config.json in a temporary folder, and last through a real start in a
 * test home that writes one log file. That last test depends on its order: config saved, logger
 * installed, span made, lines logged, logs flushed, file read.
 */
#include "startup/host_start.h"

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "logging/logging.h"
#include "support/log_capture.h"
#include "support/own_process.h"
#include "support/test_home.h"

namespace tarvo {
namespace {

TEST(HandlerHelpers, LogLevelTextIsTheLowerCasedName) {
  // Names are matched whole and untrimmed: "warning" gives nullopt although it begins with a known
  // name, and so does " info" for its leading blank.
  const std::pair<const char*, std::optional<std::string>> table[] = {
      {"WARN", "warn"}, {"Error", "error"}, {"trace", "trace"}, {"warning", std::nullopt},
      {" info", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& [text, level] : table) EXPECT_EQ(startup::parse_log_level_text(text), level) << text;
}

}  // namespace
}  // namespace tarvo

namespace tarvo::logging {
namespace {

// The suite of the logging tests (tests/logging_test.cpp), for the host's start of it.
using Logging = testing::LoggerTest;

TEST_F(Logging, SavedLevelIsReadLenientlyAndLowerCased) {
  struct Case {
    std::optional<std::string> config;
    Level level;
  };
  const Case cases[] = {
      {R"({"log_level":"WARN"})", Level::warn},
      {R"({"log_level":"Trace","other":"x"})", Level::trace},
      {R"({"log_level":"debug"})", Level::debug},
      {R"({"log_level":"error"})", Level::error},
      {"\xEF\xBB\xBF{\"log_level\":\"warn\"}", Level::warn},
      {R"({"log_level":"verbose"})", Level::info},
      {R"({"log_level":" warn"})", Level::info},  // no trimming
      {R"({"log_level":"warning"})", Level::info},
      {R"({"log_level":"warn","n":1})", Level::info},  // not an object of strings
      {R"({"log_level":5})", Level::info},
      {R"(["warn"])", Level::info},
      {R"({"log_level":"warn"} trailing)", Level::info},
      {"", Level::info},
      {std::nullopt, Level::info},  // no file
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config.value_or("(no file)"));
    testing::TempDir dir;
    // Nullopt leaves the folder without a config.json, so that row takes the missing-file path.
    if (c.config) testing::write_text_file(dir.path() / "config.json", *c.config);
    EXPECT_EQ(startup::saved_log_level(dir.path()), c.level);
  }
  EXPECT_EQ(startup::parse_log_level("WARN"), Level::warn);
  // These are full-width letters, not ASCII ones, and no width folding takes place, so no level
  // matches.
  EXPECT_EQ(startup::parse_log_level("ｗａｒｎ"), std::nullopt);
  EXPECT_EQ(startup::parse_log_level(""), std::nullopt);
}

TEST_F(Logging, HostStartPutsLogsInTheProfileAndAppliesTheSavedLevel) {
  // A true return ends this copy of the test before it touches the logger.
  if (testing::ran_in_a_process_of_its_own()) return;  // installs the process logger
  testing::ScopedTestHome home;
  testing::write_text_file(home.home() / ".vostrand" / "global" / "config.json", R"({"log_level":"WARN"})");
  ASSERT_TRUE(startup::start_host_logging(home.home()));
  EXPECT_EQ(global_log_level(), Level::warn);
  EXPECT_FALSE(startup::start_host_logging(home.home())) << "installed once";
  Span inert_before_install;  // spans need an installed logger; this one is now
  Span turn = Span::make("turn", Level::info, "app_lib::log_context");
  // The ids are read through trace_context() further down, so a span without a context has to stop
  // the test here.
  ASSERT_TRUE(turn.trace_context());
  {
    // The guard lives to the end of the block, so the line that passes the warn level carries this
    // span's ids.
    auto entered = turn.enter();
    TLOG_INFO("app_lib::x", "hidden");
    TLOG_WARN("app_lib::x", "shown", field("n", 1));
  }
  ASSERT_TRUE(flush_logs(std::chrono::seconds(10)));
  auto files = testing::list_dir(home.home() / ".vostrand" / "logs");
  // An assertion, not an expectation, because files[0] is read next.
  ASSERT_EQ(files.size(), 1u);
  std::string text = testing::read_text_file(home.home() / ".vostrand" / "logs" / files[0]);
  EXPECT_EQ(text.find("hidden"), std::string::npos);
  EXPECT_NE(text.find("[trace=" + turn.trace_context()->trace_id + " span=" + turn.trace_context()->span_id +
                      "] shown n=1\n"),
            std::string::npos)
      << text;
  EXPECT_TRUE(testing::list_dir(home.tarvo_home()).empty());
}

}  // namespace
}  // namespace tarvo::logging
