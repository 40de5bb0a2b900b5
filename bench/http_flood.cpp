// The real tarvo_web_api program under two floods. From the user's own account: 4,300 connections (more
// than its 4,096 places) that each send one byte of a head and stall, reconnecting as fast as the server
// closes them, while the user's upload trickles in and the page asks /api/health. From another account (uid
// 65534): 4,000 stalled peers, each refused and reconnecting at once, while the user's new connections ask
// /api/health. The anchor, measured in the same run: /api/health on the idle program. Targets: under the
// first flood every /api/health answered within 1 s (the worst of 32 samples) and the upload, whose bytes
// keep arriving, answered rather than cut off; under the second, /api/health within 1.5 s at p99 and none
// later than 2 s (200 samples), every one answered.
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <unistd.h>

#include "bench_support.h"
#include "support/other_account_flood.h"
#include "web_api_program.h"

namespace {

namespace fs = std::filesystem;
using namespace tarvo;
using namespace std::chrono_literals;

constexpr std::size_t kFlood = 4300;
constexpr std::size_t kPlaces = 4096;  // the program's default connection cap
constexpr int kSamples = 32;
constexpr double kMaxHealthMs = 1000;
constexpr std::size_t kForeignFlood = 4000;
constexpr int kForeignSamples = 200;
constexpr double kForeignP99Ms = 1500;
constexpr double kForeignWorstMs = 2000;

int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{10, 0};
  if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

bool send_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const auto n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Milliseconds for a whole /api/health exchange on a new connection; none when no 200 came.
std::optional<double> health_ms(std::uint16_t port) {
  const auto start = std::chrono::steady_clock::now();
  const int fd = connect_to(port);
  if (fd < 0) return std::nullopt;
  std::string answer;
  const std::string request = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nConnection: close\r\n\r\n";
  if (send_all(fd, request)) {
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!answer.starts_with("HTTP/1.1 200")) return std::nullopt;
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Stalled peers reconnecting as soon as they are closed, on two threads.
class Flood {
 public:
  Flood(std::uint16_t port, std::size_t peers) {
    for (int t = 0; t < 2; ++t) threads_.emplace_back([this, port, peers] { run(port, peers / 2); });
  }
  ~Flood() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  std::size_t reconnects() const { return reconnects_.load(); }
  std::size_t opened() const { return opened_.load(); }

 private:
  void run(std::uint16_t port, std::size_t peers) {
    std::vector<int> fds;
    for (std::size_t i = 0; i < peers; ++i) {
      const int fd = connect_to(port);
      if (fd >= 0) (void)send_all(fd, "G");
      fds.push_back(fd);
      opened_.fetch_add(1);
    }
    std::vector<pollfd> polled(fds.size());
    while (!stop_) {
      for (std::size_t i = 0; i < fds.size(); ++i) polled[i] = {fds[i], POLLIN, 0};
      if (::poll(polled.data(), polled.size(), 20) <= 0) continue;
      for (std::size_t i = 0; i < fds.size() && !stop_; ++i) {
        if (polled[i].revents == 0 && fds[i] >= 0) continue;
        char byte;
        if (fds[i] >= 0 && ::recv(fds[i], &byte, 1, MSG_DONTWAIT) > 0) continue;
        if (fds[i] >= 0) ::close(fds[i]);
        fds[i] = connect_to(port);
        if (fds[i] >= 0) (void)send_all(fds[i], "G");
        reconnects_.fetch_add(1);
      }
    }
    for (const int fd : fds)
      if (fd >= 0) ::close(fd);
  }

  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> reconnects_{0};
  std::atomic<std::size_t> opened_{0};
  std::vector<std::thread> threads_;
};

}  // namespace

int main() {
  bench::Verdicts verdicts;
  const bench::ProgramHome home{bench::make_temp_dir("flood-profile"), bench::make_temp_dir("flood-data")};
  int exit_code = 0;
  {
    bench::WebApiProgram program(home);
    (void)program.seconds_to_health();
    const std::uint16_t port = program.port();

    double idle_worst = 0;
    for (int i = 0; i < kSamples; ++i) idle_worst = std::max(idle_worst, health_ms(port).value_or(1e9));

    // The upload: a 1 MB body in pieces, the next piece every few milliseconds.
    constexpr std::size_t kPiece = 4096, kPieces = 256;
    int upload = -1;
    bool upload_sent = false;
    double flood_worst = 0;
    int answered = 0;
    std::size_t turned_over = 0;
    {
      Flood flood(port, kFlood);
      // Every peer connected and every place taken before anything is measured.
      const auto deadline = std::chrono::steady_clock::now() + 120s;
      while (flood.opened() < kFlood && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
      const std::size_t before = flood.reconnects();
      upload = connect_to(port);
      upload_sent = upload >= 0 && send_all(upload, "POST /api/health HTTP/1.1\r\nHost: 127.0.0.1:" +
                                                             std::to_string(port) +
                                                             "\r\nConnection: close\r\nContent-Length: " +
                                                             std::to_string(kPiece * kPieces) + "\r\n\r\n");
      std::thread pieces([&] {
        for (std::size_t i = 0; i < kPieces && upload_sent; ++i) {
          upload_sent = send_all(upload, std::string(kPiece, 'u'));
          std::this_thread::sleep_for(4ms);
        }
      });
      for (int i = 0; i < kSamples; ++i) {
        if (auto ms = health_ms(port)) {
          ++answered;
          flood_worst = std::max(flood_worst, *ms);
        } else {
          flood_worst = std::max(flood_worst, 1e9);
        }
        std::this_thread::sleep_for(25ms);
      }
      pieces.join();
      turned_over = flood.reconnects() - before;
    }
    // Another account's flood: every peer refused and back at once, so the listen queue is never empty.
    std::vector<double> foreign;
    int foreign_answered = 0;
    std::uint64_t foreign_refused = 0;
    int foreign_step = 0;
    {
      tarvo::test::OtherAccountFlood other(port, kForeignFlood);
      const auto deadline = std::chrono::steady_clock::now() + 120s;
      while (other.failed_step() == 0 && !(other.all_open() && other.refusals() >= kForeignFlood) &&
             std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
      foreign_step = other.failed_step();
      const std::uint64_t before = other.refusals();
      for (int i = 0; i < kForeignSamples && foreign_step == 0; ++i) {
        const auto ms = health_ms(port);
        foreign_answered += ms ? 1 : 0;
        foreign.push_back(ms.value_or(1e9));
        std::this_thread::sleep_for(10ms);
      }
      foreign_refused = other.refusals() - before;
    }
    const double foreign_p99 = bench::percentile(foreign, 0.99);
    const double foreign_worst = foreign.empty() ? 1e9 : *std::max_element(foreign.begin(), foreign.end());

    std::string answer;
    if (upload >= 0) {
      char buf[4096];
      for (ssize_t n; (n = ::recv(upload, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
      ::close(upload);
    }
    const bool upload_answered = upload_sent && answer.starts_with("HTTP/1.1 ");
    std::printf("flood: %zu stalled peers, %zu reconnects while measured\n", kFlood, turned_over);
    std::printf("/api/health worst of %d: idle %.1f ms, under the flood %.1f ms (ratio %.2f), %d of %d answered\n",
                kSamples, idle_worst, flood_worst, idle_worst > 0 ? flood_worst / idle_worst : 0.0, answered,
                kSamples);
    std::printf("upload of %zu bytes under the flood: %s\n", kPiece * kPieces,
                upload_answered ? answer.substr(0, answer.find('\r')).c_str() : "cut off");
    // The pressure was real: more reconnects than there are peers beyond the server's places.
    verdicts.require("the flood kept turning the places over while measured", turned_over > kFlood - kPlaces);
    verdicts.require("every /api/health under the flood answered 200", answered == kSamples);
    verdicts.at_most("worst /api/health under the flood, ms", flood_worst, kMaxHealthMs);
    verdicts.require("the trickled upload was answered, not cut off", upload_answered);
    std::printf("another account's flood: %zu stalled peers (start step %d), %llu refusals while measured\n",
                kForeignFlood, foreign_step, static_cast<unsigned long long>(foreign_refused));
    std::printf("/api/health under it, %d samples: p50 %.1f ms, p99 %.1f ms, worst %.1f ms (idle worst %.1f ms), "
                "%d answered\n",
                kForeignSamples, bench::percentile(foreign, 0.5), foreign_p99, foreign_worst, idle_worst,
                foreign_answered);
    verdicts.require("another account's flood kept being refused while measured",
                     foreign_step == 0 && foreign_refused > kForeignFlood);
    verdicts.require("every /api/health under another account's flood answered 200",
                     foreign_answered == kForeignSamples);
    verdicts.at_most("p99 /api/health under another account's flood, ms", foreign_p99, kForeignP99Ms);
    verdicts.at_most("worst /api/health under another account's flood, ms", foreign_worst, kForeignWorstMs);
    exit_code = verdicts.exit_code();
  }
  std::error_code ec;
  fs::remove_all(home.profile, ec);
  fs::remove_all(home.data, ec);
  return exit_code;
}
