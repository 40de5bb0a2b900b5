// GET /api/health of the real tarvo_web_api program over 16 keep-alive connections at once, each sending
// its next request when the answer to the previous one has arrived, driven by `wrk` (one thread, a process
// of its own, so that the client never shares the server's threads). The anchor, measured in the same run
// and in turn with it: nginx (Debian's nginx-light, one worker) serving the same 52-byte answer as a file
// to the same client. The two run in turn in five paired rounds, so that each pair meets the same load.
// Targets: at least 1.0x nginx's requests/s in every one of the paired rounds (the verdict is the worst
// round's ratio) and at least 5,000 requests/s, every answer a 200. Without wrk or nginx on the machine the
// anchored verdict is MISSED.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "net/http_client.h"
#include "nginx_anchor.h"
#include "platform/process.h"
#include "web_api_program.h"

namespace {

namespace fs = std::filesystem;
using namespace tarvo;
using namespace std::chrono_literals;

constexpr int kConnections = 16;
constexpr int kRounds = 5;
constexpr double kMinRate = 5000;
constexpr double kMinRatioToNginx = 1.0;

bool on_path(const std::string& program) {
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

// The answer's status and body, fetched once; nullopt when no answer came.
std::optional<net::HttpResponse> fetch(const std::string& url) {
  net::HttpClientOptions options;
  options.proxy = net::ProxyConfig::none();
  options.timeout = 5s;
  options.reuse_connections = false;
  net::HttpClient client(options);
  auto answer = client.send(net::HttpRequest::get(url));
  if (!answer) return std::nullopt;
  return std::move(*answer);
}

struct WrkRun {
  double rate = 0;
  bool clean = false;  // no socket error and no answer other than 2xx or 3xx
};

// One wrk run of `seconds` against `url`.
WrkRun run_wrk(const std::string& url, int seconds) {
  auto out =
      platform::Command("wrk")
          .args({"-t1", "-c" + std::to_string(kConnections), "-d" + std::to_string(seconds) + "s", url})
          .set_stdin(platform::Stdio::discard)
          .set_stderr(platform::Stdio::discard)
          .output();
  WrkRun run;
  if (!out || !out->status.success()) return run;
  const std::string& text = out->out;
  const auto at = text.find("Requests/sec:");
  if (at == std::string::npos) return run;
  run.rate = std::strtod(text.c_str() + at + 13, nullptr);
  run.clean =
      text.find("Non-2xx or 3xx") == std::string::npos && text.find("Socket errors") == std::string::npos;
  return run;
}

// nginx with one worker serving `body` at /api/health on a held loopback port, from a folder of its own.
class Nginx {
 public:
  explicit Nginx(const std::string& body) : dir_(bench::make_temp_dir("nginx")) {
    fs::create_directories(dir_ / "www" / "api");
    std::ofstream(dir_ / "www" / "api" / "health", std::ios::binary) << body;
    server_.emplace(dir_, "    root " + (dir_ / "www").string() +
                              ";\n    location = /api/health { default_type application/json; }\n");
  }
  ~Nginx() {
    server_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_->port()) + "/api/health"; }
  // Whether it answers the body within 30 s of its start.
  bool ready(const std::string& body) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
      if (auto answer = fetch(url()); answer && answer->status() == 200) return answer->body == body;
      if (!server_->running()) return false;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  fs::path dir_;
  std::optional<bench::NginxAnchor> server_;
};

}  // namespace

int main() {
  bench::Verdicts verdicts;
  const bench::ProgramHome home{bench::make_temp_dir("profile"), bench::make_temp_dir("data")};
  const auto clean_up = [&] {
    std::error_code ec;
    fs::remove_all(home.profile, ec);
    fs::remove_all(home.data, ec);
  };
  {
    bench::WebApiProgram first(home);  // the first start makes the master key and the data version
    (void)first.seconds_to_health();
  }
  std::optional<bench::WebApiProgram> program;
  program.emplace(home);
  (void)program->seconds_to_health();
  const std::string ours_url = program->base_url() + "/api/health";
  const auto sample = fetch(ours_url);
  if (!sample || sample->status() != 200) {
    verdicts.require("/api/health answers 200", false);
    program.reset();
    clean_up();
    return verdicts.exit_code();
  }
  std::printf("/api/health answers %zu bytes: %s\n", sample->body.size(), sample->body.c_str());

  const bool have_wrk = on_path("wrk");
  const bool have_nginx = fs::exists(bench::kNginxProgram);
  if (!have_wrk) std::printf("wrk is not installed (scripts/install-deps.sh installs it)\n");
  if (!have_nginx) std::printf("nginx is not installed (scripts/install-deps.sh installs nginx-light)\n");
  std::optional<Nginx> nginx;
  if (have_nginx) nginx.emplace(sample->body);
  const bool nginx_ready = nginx && nginx->ready(sample->body);
  if (have_nginx && !nginx_ready) std::printf("nginx did not serve the answer\n");

  double ours = 0, theirs = 0;
  double worst_ratio = nginx_ready ? 1e9 : 0;  // the least ratio of a paired round
  bool clean = have_wrk;
  if (have_wrk) {
    // A short warm-up of each, then paired rounds: both sides back to back under the same load, the one
    // that goes first taking turns, so that a change of load between rounds meets both alike.
    (void)run_wrk(ours_url, 1);
    if (nginx_ready) (void)run_wrk(nginx->url(), 1);
    for (int round = 0; round < kRounds; ++round) {
      WrkRun a, b;
      if (round % 2 == 1 && nginx_ready) b = run_wrk(nginx->url(), 3);
      a = run_wrk(ours_url, 3);
      if (round % 2 == 0 && nginx_ready) b = run_wrk(nginx->url(), 3);
      clean = clean && a.clean && (!nginx_ready || b.clean);
      ours = std::max(ours, a.rate);
      theirs = std::max(theirs, b.rate);
      const double ratio = b.rate > 0 ? a.rate / b.rate : 0;
      worst_ratio = std::min(worst_ratio, ratio);
      std::printf("round %d: tarvo_web_api %.0f requests/s, nginx %.0f requests/s, ratio %.3f\n", round + 1,
                  a.rate, b.rate, ratio);
    }
  } else {
    worst_ratio = 0;
  }
  std::printf(
      "/api/health over %d connections: tarvo_web_api %.0f requests/s, nginx (one worker) %.0f requests/s\n",
      kConnections, ours, theirs);
  verdicts.require("every answer 2xx, no socket error", clean);
  verdicts.at_least("/api/health requests/s", ours, kMinRate);
  verdicts.at_least("/api/health requests/s tarvo_web_api/nginx, worst of 5 paired rounds", worst_ratio,
                    kMinRatioToNginx);
  nginx.reset();
  program.reset();
  clean_up();
  return verdicts.exit_code();
}
