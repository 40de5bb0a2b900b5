// The coroutine-parameter check that the test command runs over src/: a coroutine taking a const
// reference, an rvalue reference or a view fails it; by-value parameters and lent objects (T&) pass.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/async/task.h"
#include "support/test_home.h"
#include "tarvo_build_paths.h"

namespace {

// Returns the script's exit status, or -1 if the shell did not exit normally, which matches
// neither expected value. A shell that cannot find python3 exits with 127, so that fails the test
// too. The script's output is discarded; run it by hand to see its findings.
int run_check(const std::filesystem::path& target) {
  const std::string command = fmt::format("python3 {}/scripts/check-coroutine-params.py '{}' > /dev/null 2>&1",
                                          TARVO_SOURCE_DIR, target.string());
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(CoroutineRules, ReferenceAndViewParametersOfCoroutinesFailTheCheck) {
  struct Case {
    const char* code;
    int status;  // 0 passes, 1 fails
  };
  // The return type marks a coroutine, also when it trails a lambda. A const reference inside a
  // std::function's signature passes, since the parameter itself is taken by value.
  const Case cases[] = {
      {"async::Task<void> send(const std::string& text);", 1},
      {"boost::asio::awaitable<Status> send(int n, const std::string &text) {}", 1},
      {"asio::awaitable<void> Peer::run(std::string_view host);", 1},
      {"Task<Result<int>> count(std::span<const int> values);", 1},
      {"async::Task<void> take(std::string&& text);", 1},
      {"auto f = [](const Request& r) -> async::Task<void> { co_return; };", 1},
      {"async::Task<void> send(std::string text, std::vector<int> ids);", 0},
      {"async::Task<void> tick(async::Clock& clock, tcp::socket& socket);", 0},
      {"void plain(const std::string& text);  // not a coroutine", 0},
      {"// async::Task<void> commented(const std::string& text);", 0},
      {"async::Task<void> send(std::function<void(const std::string&)> done);", 0},
  };
  tarvo::testing::TempDir dir;
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // One file per snippet, so each exit status judges a single case.
    const auto file = dir.path() / ("case" + std::to_string(i++) + ".h");
    // The temporary stream closes at the end of this statement, so the text is on file before the
    // script reads it.
    std::ofstream(file) << c.code << "\n";
    EXPECT_EQ(run_check(file), c.status);
  }
}

TEST(CoroutineRules, TheSourceTreePassesTheCheck) {
  EXPECT_EQ(run_check(std::filesystem::path(TARVO_SOURCE_DIR) / "src"), 0)
      << "run scripts/check-coroutine-params.py src to see which parameters to take by value";
}

}  // namespace
