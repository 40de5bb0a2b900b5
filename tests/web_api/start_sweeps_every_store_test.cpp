// The temporaries that a write cut short leaves under a fixed name (a conversation's record, its queue and
// its file index; a managed runtime's install record) are swept by the start after the kill that left them;
// one younger than a minute there (a write that may still be under way) stays while that process runs, and
// its clean stop, when no write of its own runs any more, removes it: so a clean stop leaves none, and the
// start after it need not open a conversation folder to look.
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_home.h"
#include "web_api/web_api_program.h"

namespace tarvo::web_api::test {
namespace {

TEST(StartSweepsEveryStore, FixedNameTemporariesGoAfterACleanStopToo) {
  testing::TempDir dir;
  const fs::path home = dir.path() / "home";
  const fs::path data = dir.path() / "data";
  const fs::path local_share = home / ".local" / "share";
  const std::vector<std::pair<std::string, std::string>> env{{"XDG_DATA_HOME", local_share.string()}};
  {
    WebApiProgram first(home, data, std::nullopt, env);
    first.kill_now();  // what a crash or a kill -9 leaves
  }
  const fs::path runtime_version = local_share / "vostrand-runtimes" / "vostrand-primary-runtime" / "versions" / "1.0.0";
  struct Left {
    fs::path path;
    std::chrono::seconds age;
    bool swept;
  };
  const std::vector<Left> left{
      {data / "conversations" / "c1" / "conv.json.tmp", 600s, true},
      {data / "conversations" / "c1" / "pending.json.tmp", 600s, true},
      {data / "conversations" / "c1" / "file_index.json.tmp", 600s, true},
      {data / "users" / "u1" / "conversations" / "c2" / "conv.json.tmp", 600s, true},
      {runtime_version / "install.json.tmp", 600s, true},
      {data / "conversations" / "c3" / "conv.json.tmp", 0s, false},  // a write that may still be under way
      {runtime_version / "install.json", 600s, false},               // the record itself
  };
  for (const Left& l : left) {
    testing::write_text_file(l.path, "{");
    fs::last_write_time(l.path, fs::file_time_type::clock::now() - l.age);
  }
  {
    WebApiProgram second(home, data, std::nullopt, env);
    const auto deadline = std::chrono::steady_clock::now() + 120s;  // the sweep runs once the server is ready
    auto all_swept = [&] {
      for (const Left& l : left)
        if (l.swept && fs::exists(l.path)) return false;
      return true;
    };
    while (!all_swept() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(50ms);  // the sweep has no signal of its own: polled within the deadline
    for (const Left& l : left) EXPECT_EQ(fs::exists(l.path), !l.swept) << l.path;
    auto stopped = second.interrupt();
    ASSERT_TRUE(stopped);
    ASSERT_EQ(stopped->code, 0) << "a clean stop";
  }
  EXPECT_FALSE(fs::exists(data / "conversations" / "c3" / "conv.json.tmp"))
      << "the clean stop removed the temporary that was too young at its start";
  EXPECT_TRUE(fs::exists(runtime_version / "install.json"));
  EXPECT_TRUE(fs::exists(data / "clean-stop")) << "the stop recorded itself as clean";
}

}  // namespace
}  // namespace tarvo::web_api::test
