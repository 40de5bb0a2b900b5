// Two devices of one account, each the real console program on a data home of its own, against the loopback
// cloud, driven through POST /api/v1/cloud-storage/sync as the page does. Bounds: the first run of 1,000
// small items costs at most 20 ms per item on the device that sends them and on the one that takes them in;
// a run with nothing to do over 1,100 items takes at most 0.5 s; and a change made on one device is there on
// the other after one run of each. Beside them, as an anchor measured in the same run, one GET /api/health.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "net/http_client.h"
#include "support/cloud_fixture.h"
#include "web_api_program.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr int kFirstItems = 1000;
constexpr int kAllItems = 1100;
constexpr double kPerItemBoundMs = 20.0;
constexpr double kQuietBoundSeconds = 0.5;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(2);
}

tarvo::net::HttpClient client() {
  tarvo::net::HttpClientOptions options;
  options.proxy = tarvo::net::ProxyConfig::none();
  options.timeout = std::chrono::minutes(10);
  return tarvo::net::HttpClient(options);
}

struct Device {
  tarvo::bench::ProgramHome home;
  std::unique_ptr<tarvo::bench::WebApiProgram> program;
  tarvo::net::HttpClient http = client();

  Device(const fs::path& root, const std::string& cloud_url) {
    home = {root / "profile", root / "data"};
    fs::create_directories(home.profile);
    fs::create_directories(home.data);
    program = std::make_unique<tarvo::bench::WebApiProgram>(
        home, std::vector<std::pair<std::string, std::string>>{{"TARVO_CLOUD_TENANT_URL", cloud_url},
                                                               {"TARVO_CLOUD_OPS_URL", cloud_url}});
    program->seconds_to_health();
  }
  json call(tarvo::net::HttpMethod method, const std::string& path, const std::string& body = "") {
    auto request = tarvo::net::HttpRequest::make(method, program->base_url() + path);
    if (!body.empty()) request.json(body);
    auto answer = http.send(std::move(request));
    if (!answer) die(path + ": " + answer.error().full_text());
    if (answer->status() != 200) die(path + ": " + std::to_string(answer->status()) + " " + answer->text());
    return json::parse(answer->text(), nullptr, false);
  }
  // One forced run: its summary and how long it took, in seconds.
  std::pair<json, double> sync() {
    const auto start = std::chrono::steady_clock::now();
    json summary = call(tarvo::net::HttpMethod::post, "/api/v1/cloud-storage/sync", R"({"forceApply":true})");
    return {summary, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()};
  }
  fs::path notes(int n) const {
    char name[32];
    std::snprintf(name, sizeof name, "note-%04d.md", n);
    return home.data / "users" / "t_42__u_7" / "shared" / "cognitive" / name;
  }
};

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

int main() {
  const fs::path root = tarvo::bench::make_temp_dir("cloud-two-devices");
  tarvo::bench::Verdicts verdicts;
  {
    tarvo::test::CloudFixture cloud;
    cloud.account().accept_login("alice", "pw");
    Device a(root / "a", cloud.base_url());
    Device b(root / "b", cloud.base_url());
    for (Device* device : {&a, &b})
      device->call(tarvo::net::HttpMethod::post, "/api/v1/account/session",
                   R"({"username":"alice","password":"pw"})");

    for (int i = 0; i < kFirstItems; ++i) write_text(a.notes(i), "# 笔记 " + std::to_string(i) + "\n内容\n");
    const auto [sent, sent_seconds] = a.sync();
    const auto [taken, taken_seconds] = b.sync();
    const double send_ms = sent_seconds * 1000.0 / kFirstItems;
    const double take_ms = taken_seconds * 1000.0 / kFirstItems;
    std::printf(
        "first run of %d items: sent in %.2f s (%.1f ms/item, %d uploaded), taken in %.2f s (%.1f ms/item, "
        "%d downloaded)\n",
        kFirstItems, sent_seconds, send_ms, sent.value("uploadedItemCount", 0), taken_seconds, take_ms,
        taken.value("downloadedItemCount", 0));
    verdicts.require("every item sent and taken in",
                     sent.value("uploadedItemCount", 0) == kFirstItems &&
                         taken.value("downloadedItemCount", 0) == kFirstItems);

    for (int i = kFirstItems; i < kAllItems; ++i)
      write_text(a.notes(i), "# 笔记 " + std::to_string(i) + "\n");
    a.sync();
    b.sync();
    // A run with nothing to do, best of three on each device.
    double quiet = 1e9;
    std::uint64_t quiet_moved = 0;
    for (int round = 0; round < 3; ++round)
      for (Device* device : {&a, &b}) {
        auto [summary, seconds] = device->sync();
        quiet = std::min(quiet, seconds);
        quiet_moved += summary.value("uploadedItemCount", 0u) + summary.value("downloadedItemCount", 0u);
      }
    // The anchor: one health round trip of the same program, best of twenty.
    double health = 1e9;
    for (int i = 0; i < 20; ++i) {
      const auto start = std::chrono::steady_clock::now();
      a.call(tarvo::net::HttpMethod::get, "/api/health");
      health =
          std::min(health, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::printf("no-change run over %d items: %.3f s; anchor GET /api/health: %.2f ms (ratio %.0f)\n",
                kAllItems, quiet, health * 1000.0, quiet / health);

    write_text(a.notes(7), "# 笔记 7\n改过了\n");
    a.sync();
    b.sync();
    const bool arrived = read_text(b.notes(7)) == "# 笔记 7\n改过了\n";

    verdicts.at_most("first run, sending device (ms per item)", send_ms, kPerItemBoundMs);
    verdicts.at_most("first run, receiving device (ms per item)", take_ms, kPerItemBoundMs);
    verdicts.at_most("no-change run over 1,100 items (s)", quiet, kQuietBoundSeconds);
    verdicts.require("no-change runs move nothing", quiet_moved == 0);
    verdicts.require("a change on A is on B after one run of each", arrived);
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return verdicts.exit_code();
}
