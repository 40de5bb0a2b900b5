// The try-out's loopback cloud stopped with SIGTERM while clients keep changing it: it ends on its own with
// status 0 (no crash, no hang), and every change it confirmed is in its state file, so the next start knows
// it. Each round starts the cloud again on the same state folder.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "net/http_client.h"
#include "platform/process.h"
#include "support/test_home.h"
#include "tarvo_build_paths.h"

namespace tarvo::web_api::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(LocalCloudStop, EveryConfirmedChangeIsSavedAndTheStopIsCleanUnderLoad) {
  testing::TempDir dir;
  const fs::path state = dir.path() / "local-cloud";
  constexpr int kRounds = 3;
  constexpr int kClients = 4;
  constexpr int kMostRequestsPerClient = 400;  // bounds a round whatever the machine's speed
  std::set<std::string> confirmed_all;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    platform::Command command(fs::path(TARVO_BIN_DIR) / "tarvo_test_cloud");
    command.arg("--state").arg(state.string()).set_stdin(platform::Stdio::discard).set_stdout(platform::Stdio::pipe);
    auto cloud = command.spawn();
    ASSERT_TRUE(cloud) << cloud.error().full_text();
    auto first_line = cloud->stdout_pipe()->read_line();  // printed once it answers
    ASSERT_TRUE(first_line && *first_line) << "the cloud did not start";
    const std::string url = **first_line;

    std::mutex mutex;
    std::set<std::string> confirmed;
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        net::HttpClientOptions o;
        o.proxy = net::ProxyConfig::none();
        o.timeout = 30s;
        net::HttpClient client(o);
        for (int i = 0; i < kMostRequestsPerClient; ++i) {
          const std::string name = "u" + std::to_string(round) + "-" + std::to_string(c) + "-" + std::to_string(i);
          auto request = net::HttpRequest::post(url + "/__control/user");
          request.json(nlohmann::json{{"username", name},
                                      {"password", "pw"},
                                      {"user", {{"id", i}, {"name", name}}},
                                      {"tenant", {{"id", c}, {"name", "t"}}}}
                           .dump());
          auto answer = client.send(std::move(request));
          if (!answer) return;  // the cloud has gone
          if (answer->status() != 200) continue;  // refused: not confirmed, may or may not be kept
          std::lock_guard lock(mutex);
          confirmed.insert(name);
          ++answered;
        }
      });
    }
    // The stop comes while the clients are busy: after a few confirmed changes, never waiting on a sleep.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (answered.load() < 20 + round * 10 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    ::kill(cloud->pid(), SIGTERM);
    auto ended = cloud->wait_for(60s);
    for (auto& t : clients) t.join();
    ASSERT_TRUE(ended && *ended) << "the cloud hung on SIGTERM";
    EXPECT_EQ((*ended)->signal, std::nullopt) << "the cloud crashed on SIGTERM";
    EXPECT_EQ((*ended)->code, 0);

    const auto saved = nlohmann::json::parse(testing::read_text_file(state / "cloud.json"), nullptr, false);
    ASSERT_TRUE(saved.is_object() && saved.contains("accounts"));
    confirmed_all.insert(confirmed.begin(), confirmed.end());
    std::vector<std::string> lost;
    for (const auto& name : confirmed_all)
      if (!saved["accounts"].contains(name)) lost.push_back(name);
    EXPECT_TRUE(lost.empty()) << lost.size() << " confirmed changes lost, the first " << lost.front();
  }
}

}  // namespace
}  // namespace tarvo::web_api::test
