// The account a log line is written for: named in its trace bracket, taken from the work entered for an
// account before the active account, and the filter that keeps only one account's lines and the machine's.
#include "logging/log_account.h"

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/async/block_on.h"
#include "common/async/run_blocking.h"
#include "common/async/runtime.h"
#include "logging/logging.h"
#include "support/log_capture.h"
#include "support/test_home.h"

namespace tarvo::logging {
namespace {

using testing::TempDir;

// The active account outlives a test, being set through a free function and not held by the
// fixture. Clearing it in the destructor keeps it from the next test even when an assertion ends
// this one early.
class LogAccount : public testing::LoggerTest {
 protected:
  ~LogAccount() override { set_active_log_account(""); }
};

TEST_F(LogAccount, ALineNamesTheEnteredAccountElseTheActiveOneElseNone) {
  TempDir dir;
  LoggerOptions options;
  options.folder = dir.path();
  options.clock = clock_;
  // The fixed name makes the start of the trace bracket predictable for the check at the end.
  options.trace_clock = std::make_shared<TraceClock>(clock_, "0badcafe");
  auto logger = Logger::create(std::move(options));
  ASSERT_TRUE(logger) << logger.error().full_text();
  auto& log = **logger;

  log.log(Level::info, "app_lib::test", 1, "the machine's");
  set_active_log_account("t_1__u_2");
  log.log(Level::info, "app_lib::test", 2, "the active account's");
  {
    // The entry takes precedence over the active t_1__u_2 until the block closes. It holds for the
    // thread that made it, so the line from the other thread names t_1__u_2. That thread is joined
    // inside the block, which keeps the lines in order.
    LogAccountEntry entered(std::make_shared<const std::string>("t_1__u_3"));
    log.log(Level::info, "app_lib::test", 3, "a run of another account");
    // Another thread has not entered it.
    std::thread([&] { log.log(Level::info, "app_lib::test", 4, "beside it"); }).join();
  }
  set_active_log_account("");
  log.log(Level::info, "app_lib::test", 5, "signed out");
  // The lines have to be in the files before these are read back below.
  ASSERT_TRUE(log.flush(std::chrono::seconds(10)));

  std::string text;
  for (const auto& name : testing::list_dir(dir.path())) text += testing::read_text_file(dir.path() / name);
  std::vector<std::string> owners;
  std::size_t pos = 0;
  // Collects the account of each line in the order written, with an empty string for a line that
  // names none. Each line ends in a line feed, which the step to lf + 1 relies on.
  while (pos < text.size()) {
    const auto lf = text.find('\n', pos);
    owners.emplace_back(log_line_account(std::string_view(text).substr(pos, lf - pos)));
    pos = lf + 1;
  }
  EXPECT_EQ(owners, (std::vector<std::string>{"", "t_1__u_2", "t_1__u_3", "t_1__u_2", ""})) << text;
  EXPECT_NE(text.find("[trace=0badcafe."), std::string::npos) << "the bracket keeps its form";
}

// Work a run hands to the blocking pool writes for the run's account even while another account is active,
// and a pool thread keeps nothing of it for the next caller's work.
TEST_F(LogAccount, BlockingWorkWritesForTheAccountThatHandedItOver) {
  async::Runtime rt(async::Runtime::Options{1, 1});
  rt.start();
  set_active_log_account("t_1__u_2");
  // Runs one piece of blocking work and returns the account seen there. The coroutine takes the
  // runtime and the account as parameters, so its own frame holds them.
  auto seen_from = [&](std::shared_ptr<const std::string> entered) {
    return async::block_on(rt.executor(), [](async::Runtime* runtime, std::shared_ptr<const std::string> account)
                                              -> async::Task<std::string> {
      // A null account enters nothing, so the active one applies. The guard lives across the
      // co_await, so the account is still entered while the work runs.
      std::optional<LogAccountEntry> guard;
      if (account) guard.emplace(account);
      auto got = co_await async::run_blocking(*runtime, [] { return current_log_account(); });
      co_return got ? *got : std::string("failed");
    }(&rt, std::move(entered)));
  };
  // Order matters: the first call brings t_1__u_3 to the pool, and the second, with nothing
  // entered, must see the active t_1__u_2 again.
  EXPECT_EQ(seen_from(std::make_shared<const std::string>("t_1__u_3")), "t_1__u_3");
  EXPECT_EQ(seen_from(nullptr), "t_1__u_2") << "the pool thread kept the previous work's account";
  rt.stop();
}

// A line without a record header shares the fate of the record above it, and one before any record
// is kept. The account is read from the record's own bracket: the last line names t_1__u_3 in its
// message alone, so it counts as the machine's and stays in all three results.
TEST_F(LogAccount, AnAccountsTextKeepsItsRecordsAndTheMachinesWithTheirContinuations) {
  const std::string text =
      "a plain line before any record\n"
      "[2026-12-17 08:00:00][INFO][a:1][trace=x.1.00000] start-up\n"
      "[2026-12-17 08:00:01][INFO][a:2][trace=x.1.00001 account=t_1__u_2] alice signs in\n"
      "  her continuation\n"
      "[2026-12-17 08:00:02][INFO][a:3][trace=x.1.00002 span=00003 account=t_1__u_3] bob's run\n"
      "  his continuation\n"
      "[2026-12-17 08:00:03][INFO][a:4][trace=x.1.00003 account=signing-in] someone signing in\n"
      "[2026-12-17 08:00:04][INFO][a:5][trace=x.1.00004] message naming ][trace=y account=t_1__u_3]\n";
  struct Case {
    const char* account;
    std::vector<std::string> kept;  // the lines' last words
  };
  // The signing-in record belongs to none of these accounts and is dropped each time. The empty
  // account keeps just the machine's lines, three of the eight.
  const Case cases[] = {
      {"t_1__u_2", {"any record", "start-up", "alice signs in", "her continuation", "t_1__u_3]"}},
      {"t_1__u_3", {"any record", "start-up", "bob's run", "his continuation", "t_1__u_3]"}},
      {"", {"any record", "start-up", "t_1__u_3]"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.account);
    const std::string kept = keep_log_lines_for_account(text, c.account);
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos < kept.size()) {
      const auto lf = kept.find('\n', pos);
      lines.push_back(kept.substr(pos, lf - pos));
      pos = lf + 1;
    }
    // Stops the test on a differing count, since the loop below indexes both lists with the same
    // i.
    ASSERT_EQ(lines.size(), c.kept.size()) << kept;
    for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_TRUE(lines[i].ends_with(c.kept[i])) << lines[i];
  }
}

}  // namespace
}  // namespace tarvo::logging
