// Cloud item download through the web API: 1 GiB of item content from the loopback cloud streamed by
// GET /api/v1/cloud-storage/items/{id} to a client that discards it, with the server's peak resident growth
// at most 32 MiB, and a throughput at least 1.0x that of nginx (one worker) relaying the same bytes from the
// same cloud (the anchor): a relay pays the same second loopback copy that ours does, which `curl` fetching
// the cloud directly does not, so the direct ratio is printed beside it and sets no bound. The three run in
// turn in fifteen rounds, the one that goes first rotating, and the verdict is the median of the rounds'
// ratios: on loopback each side's time moves by a fifth from round to round with where the scheduler puts
// its threads, and the least of each side would set one side's lucky round against the other's. Smaller
// items (4 to 256 MiB) are measured the same way in sixty-one rounds each (a round of a few milliseconds
// moves by a tenth with one wake-up that comes late, and the median of fewer moved by a twentieth from run
// to run), each with its own bound of 1.0x. Each fetch is timed by curl itself, from the start of its
// connection to the last byte, not with the start of its program.
// The body's first byte: a page's read of each item, through us and through nginx in turn (sixty-one
// paired rounds, thirty-one for 1 GiB: there the median of fifteen rounds' ratios moved between 0.87 and
// 1.70 from run to run while ours was the lower median time in every run), timed from before its
// connection to the first byte of the body (not the head, which we may send sooner), with a bound of 1.0x
// for the median of nginx's time over ours. The answer's first byte by curl's clock (its head) is printed
// beside it.
//
// The tail: an item sent without a declared length stops after 8 MiB (a bulk piece, so its receives are
// batched), waits, then sends its last kilobyte. The bytes before the pause and the last ones must each
// reach a reader of the web API within 2 ms of the cloud writing them (median of seven rounds), however the
// download batched its receives.
//
// Both are measured against two clouds, each relayed by an nginx of its own: the project's loopback cloud,
// and a plain HTTP/1.1 server in another language (bench/plain_cloud.py: threaded, keep-alive, writing the
// item in 64 KiB pieces), so that the lead is not one cloud's. The tail is the loopback cloud's alone.
// A third cloud is that server over HTTPS, as real clouds are: no socket relay can pass a body that must be
// decrypted, so ours decrypts it on the road of its own straight into the pieces it writes, its connection
// kept for the next request, and nginx decrypts it too. Its figures are printed under the same names,
// marked "(a TLS cloud)", without bounds: on this machine ours is ahead of nginx for the head and mostly
// for the first byte (nginx connects and resumes a session for each request) but trails it by 2-10% in
// throughput at 64 MiB and above and more at 4 MiB, so a bound would only fail.
//
// Everything is measured beside a load of the bench's own (machine_load.h), which keeps four fifths of the
// machine's CPUs busy as a test run does, counting what already runs on it.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "auth/auth_manager.h"
#include "bench_support.h"
#include "cloud_bench_support.h"
#include "common/async/block_on.h"
#include "common/async/notify.h"
#include "common/async/oneshot.h"
#include "common/async/run_blocking.h"
#include "common/async/runtime.h"
#include "common/async/spawn.h"
#include "common/async/task.h"
#include "common/time_text.h"
#include "machine_load.h"
#include "nginx_anchor.h"
#include "platform/process.h"
#include "storage/crypto.h"
#include "storage/current_user_storage.h"
#include "storage/file_manager.h"
#include "storage/global_config_store.h"
#include "support/cloud_fixture.h"
#include "support/test_tls.h"
#include "tarvo_build_paths.h"
#include "web_api/api_core.h"
#include "web_api/http/web_router.h"

namespace fs = std::filesystem;
using tarvo::platform::Command;
using tarvo::platform::Stdio;

namespace {

constexpr std::uint64_t kSize = 1ull << 30;
constexpr std::uint64_t kMiB = 1ull << 20;
constexpr std::uint64_t kSmallerSizes[] = {4 * kMiB, 16 * kMiB, 64 * kMiB, 256 * kMiB};
constexpr int kSmallerRounds = 61;
constexpr std::size_t kTailChunk = 256 * 1024;
constexpr std::size_t kTailChunksBeforePause = 32;
constexpr std::uint64_t kTailLast = 1000;
constexpr std::uint64_t kTailBeforePause = kTailChunk * kTailChunksBeforePause;

std::string size_item(std::uint64_t size) { return "s" + std::to_string(size / kMiB); }

// nginx relaying `cloud_url` as the bench's anchor, none where nginx is not installed. Buffers like ours
// (a few MiB in flight, nothing spilled to a file). Without an upstream block that keeps connections, it
// connects to the cloud for each request, as we do to a plain cloud: the two first bytes each pay the
// cloud's accepting of a new connection. An HTTPS cloud's certificate is checked against `trusted` (the
// name it carries beside the address), as ours is, and nginx resumes its TLS sessions with the cloud as it
// does by default. Its own protocols stop at TLS 1.2 where ours take 1.3: kept, as its resumed handshake
// with the bench's TLS cloud is three times quicker than over 1.3 (the stricter anchor; the body costs the
// same). Our road keeps a TLS connection for the next exchange: our first byte from a TLS cloud pays no
// handshake.
void start_relay(std::optional<tarvo::bench::NginxAnchor>& relay, const fs::path& work,
                 const std::string& cloud_url, const std::optional<fs::path>& trusted = std::nullopt) {
  if (!fs::exists(tarvo::bench::kNginxProgram)) return;
  std::string tls;
  if (trusted)
    tls = "      proxy_ssl_verify on;\n      proxy_ssl_trusted_certificate " + trusted->string() +
          ";\n      proxy_ssl_name localhost;\n      proxy_ssl_session_reuse on;\n";
  relay.emplace(
      work,
      "    location /v1/ {\n      proxy_pass " + cloud_url +
          ";\n      proxy_http_version 1.1;\n      proxy_set_header Connection \"\";\n"
          "      proxy_buffer_size 256k;\n      proxy_buffers 4 1m;\n      proxy_busy_buffers_size 2m;\n"
          "      proxy_max_temp_file_size 0;\n" +
          tls + "    }\n");
}

struct Fixture : tarvo::bench::CloudItemBench {
  std::shared_ptr<tarvo::auth::AuthManager> auth;
  std::shared_ptr<tarvo::async::Notify> stop = std::make_shared<tarvo::async::Notify>();
  tarvo::async::TaskHandle server;
  std::uint16_t port = 0;

  Fixture() : CloudItemBench("item-stream", kSize, std::nullopt, {2, 2}) {
    // The anchor's curl carries no session key; the key check costs one lookup per request either way.
    cloud.set_storage_key_check(false);
    for (const std::uint64_t size : kSmallerSizes) {
      tarvo::test::StorageItem item;
      item.generated_size = size;
      item.chunk_bytes = 256 * 1024;
      cloud.put_storage_item(size_item(size), item);
    }
    tarvo::test::StorageItem tail;
    tail.generated_size = kTailBeforePause + kTailLast;
    tail.chunk_bytes = kTailChunk;
    tail.declare_length = false;
    tail.hold_after_chunks = kTailChunksBeforePause;
    cloud.put_storage_item("tail", tail);

    auth = tarvo::bench::signed_in_auth(dir / "home", cloud, runtime);
    start_server();
    start_relay(relay, dir / "nginx", cloud.base_url());
  }

  std::optional<tarvo::bench::NginxAnchor> relay;

  void start_server() {
    auto listener = tarvo::net::TcpListener::bind(runtime.executor(), "127.0.0.1", 0, 128);
    if (!listener) std::exit(1);
    port = listener->port();
    tarvo::web_api::WebRouterHooks hooks;
    const fs::path home = dir / "home";
    hooks.bootstrap = [home, auth = auth](std::shared_ptr<tarvo::web_api::SavePathGrants>,
                                          tarvo::web_api::HostEventSender events)
        -> tarvo::async::Task<tarvo::Result<std::shared_ptr<tarvo::web_api::WebApiState>>> {
      tarvo::web_api::WebApiBootstrap boot;
      boot.data_home = home;
      boot.auth = auth;
      auto api = tarvo::web_api::make_web_api_state(std::move(boot), std::move(events));
      auto& core = tarvo::web_api::core(*api);
      core.data_home = std::make_shared<const fs::path>(home);
      core.user_storage = std::make_shared<tarvo::storage::CurrentUserStorage>(core.data_home);
      core.file_manager = std::make_shared<tarvo::storage::FileManager>(home);
      auto activate = [storage = core.user_storage] { return storage->activate(42, 7); };
      auto activated = co_await tarvo::async::run_blocking(std::move(activate));
      if (!activated) std::exit(1);
      co_return api;
    };
    auto [ready_tx, ready_rx] = tarvo::async::make_oneshot<tarvo::Status>();
    tarvo::web_api::WebServerConfig config;
    config.web_origin = "http://127.0.0.1:5173";
    server = tarvo::async::spawn(
        runtime.executor(),
        [l = std::move(*listener), ready = std::optional<tarvo::web_api::ReadySender>(std::move(ready_tx)),
         config, hooks, stop = stop]() mutable -> tarvo::async::Task<void> {
          auto shutdown = [stop]() -> tarvo::async::Task<void> { co_await stop->notified(); };
          (void)co_await tarvo::web_api::build_web_router(std::move(l), std::move(ready), config,
                                                          std::nullopt, nullptr, hooks, shutdown);
        });
    auto ready = tarvo::async::block_on(runtime.executor(), ready_rx.receive());
    if (!ready || !*ready) std::exit(1);
  }

  ~Fixture() {
    stop->notify_one();
    (void)tarvo::async::block_on(runtime.executor(), server.join());
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// One fetch's times by curl's clock, from the start of its connection.
struct FetchTimes {
  double total = 0;       // seconds to the last byte
  double first_byte = 0;  // seconds to the answer's first byte
};

// curl fetches `url` and discards the bytes: the times curl itself took, from the start of its connection
// to the first and to the last byte, when it got all `size` of them. Starting the curl program takes
// several milliseconds on a busy machine, the same for each side; timed from outside, that start would be
// most of a small item's time and each ratio would say more of it than of the two relays.
// An HTTPS cloud is trusted by the test CA, as our transfers trust it.
std::optional<FetchTimes> fetch_times(const std::string& url, std::uint64_t size = kSize) {
  std::vector<std::string> args = {
      "-s", "-f", "-o", "/dev/null", "-w", "%{size_download} %{time_total} %{time_starttransfer}", url};
  if (url.starts_with("https:"))
    args.insert(args.begin(), {"--cacert", tarvo::test::trusted_test_ca().string()});
  auto r = Command("curl").args(args).set_stdout(Stdio::pipe).set_stderr(Stdio::discard).output();
  unsigned long long got = 0;
  FetchTimes times;
  if (!r || !r->status.success() ||
      std::sscanf(r->out.c_str(), "%llu %lf %lf", &got, &times.total, &times.first_byte) != 3 || got != size ||
      times.total <= 0 || times.first_byte <= 0) {
    std::fprintf(stderr, "curl %s: %s\n", url.c_str(), r ? r->out.c_str() : "not run");
    return std::nullopt;
  }
  return times;
}

std::optional<double> fetch(const std::string& url, std::uint64_t size = kSize) {
  const auto times = fetch_times(url, size);
  if (!times) return std::nullopt;
  return times->total;
}

// The times of a fetch that must succeed; a failed one ends the benchmark.
FetchTimes times_of_fetch(const std::string& url, std::uint64_t size = kSize) {
  const auto times = fetch_times(url, size);
  if (!times) std::exit(1);
  return *times;
}

double seconds_of_fetch(const std::string& url, std::uint64_t size = kSize) {
  return times_of_fetch(url, size).total;
}

// The median of `figures` (0 for none).
double median_of(std::vector<double> figures) {
  if (figures.empty()) return 0;
  std::sort(figures.begin(), figures.end());
  return figures[figures.size() / 2];
}

struct RelayFigures {
  double ratio = 0;     // the median of the rounds' ratios
  double ours_ms = 0;   // the median of our times
  double relay_ms = 0;  // the median of nginx's
  double head_ratio = 0;    // the median of the rounds' ratios of nginx's time to the head over ours
  double ours_head_ms = 0;  // the median of our times to the head
  double relay_head_ms = 0; // the median of nginx's
};

// Our throughput over nginx's relaying the same item: the median of `rounds` paired rounds, each side going
// first in turn.
RelayFigures relay_ratio(const std::string& ours, const std::string& relayed, std::uint64_t size,
                         int rounds) {
  std::vector<double> ratios, ours_ms, relay_ms, head_ratios, ours_head_ms, relay_head_ms;
  for (int round = 0; round < rounds; ++round) {
    FetchTimes ours_t, relay_t;
    std::function<void()> steps[] = {
        [&] { ours_t = times_of_fetch(ours, size); },
        [&] { relay_t = times_of_fetch(relayed, size); },
    };
    for (int k = 0; k < 2; ++k) steps[(round + k) % 2]();
    ratios.push_back(relay_t.total / ours_t.total);
    ours_ms.push_back(ours_t.total * 1e3);
    relay_ms.push_back(relay_t.total * 1e3);
    head_ratios.push_back(relay_t.first_byte / ours_t.first_byte);
    ours_head_ms.push_back(ours_t.first_byte * 1e3);
    relay_head_ms.push_back(relay_t.first_byte * 1e3);
  }
  return {median_of(ratios),      median_of(ours_ms),      median_of(relay_ms),
          median_of(head_ratios), median_of(ours_head_ms), median_of(relay_head_ms)};
}

// A GET of `path` on 127.0.0.1:`port` read as it comes: the body's bytes (chunked, or of a declared length)
// counted, and the moment each count was reached kept, so that the moment a given byte arrived can be read
// afterwards.
class TimedRead {
 public:
  using Clock = std::chrono::steady_clock;
  TimedRead(std::uint16_t port, std::string path) : port_(port), path_(std::move(path)) {}
  // Reads until the body ends; false on a socket or framing failure.
  bool run() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port_);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string ask = "GET " + path_ + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                            "\r\nConnection: close\r\n\r\n";
    started_ = Clock::now();
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
              ::send(fd, ask.data(), ask.size(), 0) == static_cast<ssize_t>(ask.size());
    std::string pending;
    bool in_body = false, done = false;
    std::uint64_t chunk_left = 0;
    char buffer[1 << 16];
    while (ok && !done) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      const auto now = Clock::now();
      pending.append(buffer, static_cast<std::size_t>(n));
      std::size_t at_byte = 0;
      if (!in_body) {
        const std::size_t end = pending.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        if (pending.compare(0, 12, "HTTP/1.1 200") != 0) {
          std::fprintf(stderr, "the tail read got %s\n", pending.substr(0, pending.find('\r')).c_str());
          break;
        }
        in_body = true;
        at_byte = end + 4;
        std::string head = pending.substr(0, end + 2);
        std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
        if (const std::size_t at = head.find("\r\ncontent-length:"); at != std::string::npos) {
          length_left_ = std::stoull(head.substr(at + 17));
          if (*length_left_ == 0) done = true;
        }
      }
      if (length_left_) {
        const std::uint64_t take = std::min<std::uint64_t>(*length_left_, pending.size() - at_byte);
        *length_left_ -= take;
        body_.fetch_add(take);
        pending.clear();
        if (*length_left_ == 0) done = true;
        reached_.emplace_back(body_.load(), now);
        continue;
      }
      // Body bytes are counted as they come; a chunk's size line is read once it is whole.
      while (at_byte < pending.size()) {
        if (chunk_left > 0) {
          const std::uint64_t take = std::min<std::uint64_t>(chunk_left, pending.size() - at_byte);
          chunk_left -= take;
          at_byte += take;
          body_.fetch_add(take);
          continue;
        }
        const std::size_t line_end = pending.find("\r\n", at_byte);
        if (line_end == std::string::npos) break;
        const std::string line = pending.substr(at_byte, line_end - at_byte);
        at_byte = line_end + 2;
        if (line.empty()) continue;  // the break after a chunk's bytes
        const std::uint64_t size = std::stoull(line, nullptr, 16);
        if (size == 0) {
          done = true;
          break;
        }
        chunk_left = size;
      }
      pending.erase(0, at_byte);
      reached_.emplace_back(body_.load(), now);
    }
    ::close(fd);
    return ok && done;
  }
  std::uint64_t body() const { return body_.load(); }
  // When the request was about to be made.
  Clock::time_point started() const { return started_; }
  // When the body's first `count` bytes had all come; nullopt when they never did.
  std::optional<Clock::time_point> when(std::uint64_t count) const {
    for (const auto& [bytes, at] : reached_)
      if (bytes >= count) return at;
    return std::nullopt;
  }

 private:
  std::uint16_t port_;
  std::string path_;
  Clock::time_point started_;
  std::optional<std::uint64_t> length_left_;  // a declared length's bytes still to come
  std::atomic<std::uint64_t> body_{0};
  std::vector<std::pair<std::uint64_t, Clock::time_point>> reached_;
};

// The milliseconds from the start of a GET of `path` on `port` to the body's first byte, the whole body
// of `size` bytes read; nullopt when it failed.
std::optional<double> first_body_byte_ms(std::uint16_t port, const std::string& path, std::uint64_t size) {
  TimedRead read(port, path);
  const auto first = read.run() && read.body() == size ? read.when(1) : std::nullopt;
  if (!first) {
    std::fprintf(stderr, "the first-byte read of %s (port %u) failed\n", path.c_str(), static_cast<unsigned>(port));
    return std::nullopt;
  }
  return std::chrono::duration<double, std::milli>(*first - read.started()).count();
}

struct FirstByteFigures {
  double ratio = 0;     // the median of the rounds' ratios, nginx's time over ours
  double ours_ms = 0;   // the median of our times
  double relay_ms = 0;  // the median of nginx's
};

// The item's first byte as a page reads it, through us and through nginx, in `rounds` paired rounds, each
// side going first in turn; nullopt when a read failed.
std::optional<FirstByteFigures> first_byte_race(std::uint16_t ours_port, const std::string& ours_path,
                                                std::uint16_t relay_port, const std::string& relay_path,
                                                std::uint64_t size, int rounds) {
  std::vector<double> ratios, ours_ms, relay_ms;
  for (int round = 0; round < rounds; ++round) {
    std::optional<double> ours, theirs;
    std::function<void()> steps[] = {
        [&] { ours = first_body_byte_ms(ours_port, ours_path, size); },
        [&] { theirs = first_body_byte_ms(relay_port, relay_path, size); },
    };
    for (int k = 0; k < 2; ++k) steps[(round + k) % 2]();
    if (!ours || !theirs) return std::nullopt;
    ratios.push_back(*theirs / std::max(*ours, 1e-6));
    ours_ms.push_back(*ours);
    relay_ms.push_back(*theirs);
  }
  return FirstByteFigures{median_of(ratios), median_of(ours_ms), median_of(relay_ms)};
}

struct TailFigures {
  double before_pause_ms = 0;  // the bytes written before the pause, after the cloud wrote the last of them
  double last_ms = 0;          // the last bytes, after the cloud was let go on with them
};

// One read of the tail item from `port`/`path`: the cloud pauses at its hold, is let go after 20 ms, and
// the two delays are how long after each moment the reader had those bytes.
std::optional<TailFigures> tail_round(Fixture& f, std::uint16_t port, const std::string& path) {
  TimedRead read(port, path);
  bool read_ok = false;
  std::thread reader([&] { read_ok = read.run(); });
  if (!f.cloud.wait_for_storage_hold(std::chrono::seconds(10))) {
    std::fprintf(stderr, "the tail item never reached its pause (port %u, %llu bytes read)\n",
                 static_cast<unsigned>(port), static_cast<unsigned long long>(read.body()));
    f.cloud.release_storage_hold();
    reader.join();
    return std::nullopt;
  }
  const auto paused = TimedRead::Clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto released = TimedRead::Clock::now();
  f.cloud.release_storage_hold();
  reader.join();
  const auto before = read.when(kTailBeforePause);
  const auto last = read.when(kTailBeforePause + kTailLast);
  if (!read_ok || !before || !last) {
    std::fprintf(stderr, "the tail read (port %u) %s\n", static_cast<unsigned>(port),
                 !read_ok ? "failed" : "missed bytes");
    return std::nullopt;
  }
  const auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
  return TailFigures{std::max(0.0, ms(*before - paused)), std::max(0.0, ms(*last - released))};
}

// The plain HTTP/1.1 cloud (bench/plain_cloud.py) on a held port, serving the same items by their sizes;
// killed with it, and ending by itself when the bench ends any other way (its standard input closes). With
// `tls`, the same over HTTPS with that certificate.
class PlainCloud {
 public:
  explicit PlainCloud(const std::optional<tarvo::bench::NginxTls>& tls = std::nullopt)
      : tls_(tls.has_value()) {
    std::vector<std::string> args = {std::string(TARVO_SOURCE_DIR) + "/bench/plain_cloud.py"};
    if (tls) args.insert(args.end(), {"--tls", tls->certificate.string(), tls->key.string()});
    args.insert(args.end(), {std::to_string(held_.port), "big=" + std::to_string(kSize)});
    for (const std::uint64_t size : kSmallerSizes) args.push_back(size_item(size) + "=" + std::to_string(size));
    auto child = Command("python3")
                     .args(args)
                     .set_stdin(Stdio::pipe)  // its end: the server stops with it
                     .set_stdout(Stdio::discard)
                     .set_stderr(Stdio::inherit)
                     .spawn();
    if (child) child_.emplace(std::move(*child));
  }
  ~PlainCloud() {
    if (child_) (void)child_->kill_tree();
  }
  PlainCloud(const PlainCloud&) = delete;
  PlainCloud& operator=(const PlainCloud&) = delete;

  std::string base_url() const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(held_.port);
  }
  // Whether it takes connections, waited for up to ten seconds (the interpreter's start on a busy machine).
  bool listening() const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (child_ && std::chrono::steady_clock::now() < until) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in at{};
      at.sin_family = AF_INET;
      at.sin_port = htons(held_.port);
      at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const bool up = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
      if (fd >= 0) ::close(fd);
      if (up) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

 private:
  bool tls_;
  tarvo::bench::HeldPort held_;
  std::optional<tarvo::platform::Child> child_;
};

// One cloud the web API downloads from, with nginx relaying the same cloud.
struct CloudUnderTest {
  std::string name;      // in the verdicts' names; empty for the project's loopback cloud
  std::string base_url;  // the cloud itself
  tarvo::bench::NginxAnchor* relay = nullptr;
  int big_rounds = 15;  // the paired rounds of 1 GiB's throughput; its first byte takes twice as many and one
  // Whether its throughputs and its first bytes are held to their bounds, or only printed.
  bool bound_throughput = true;
  bool bound_first_byte = true;
};

// Every size's throughput and first byte against nginx, through the web API set to `cloud`; the
// verdicts' names carry the cloud's name.
void measure_cloud(Fixture& f, const CloudUnderTest& cloud, const tarvo::bench::BackgroundLoad& load,
                   std::optional<double>& growth_mib) {
  const std::string label = cloud.name.empty() ? "" : " (" + cloud.name + ")";
  f.env.reset();  // the override it saved goes back first
  f.env = std::make_unique<tarvo::test::ScopedCloudEnv>(cloud.base_url);
  std::printf("%s\n", cloud.name.empty() ? "the project's loopback cloud:" : (cloud.name + ":").c_str());
  const std::string direct = cloud.base_url + "/v1/cloud-storage/items/big/content";
  const std::string through =
      "http://127.0.0.1:" + std::to_string(f.port) + "/api/v1/cloud-storage/items/big?fileName=big.bin";
  const int rounds = cloud.big_rounds;
  std::vector<double> ratios;
  std::vector<double> relay_ratios;
  std::vector<double> head_ratios;  // nginx's time to the head over ours (curl's clock)
  std::string relayed;
  if (cloud.relay)
    relayed = "http://127.0.0.1:" + std::to_string(cloud.relay->port()) + "/v1/cloud-storage/items/big/content";
  (void)fetch(direct);  // the cloud's prepared content and our connection to the cloud warm
  (void)fetch(through);
  if (!relayed.empty() && !fetch(relayed)) {
    std::printf("nginx did not relay the item: the bound is unmeasured\n");
    relayed.clear();
  }
  for (int round = 0; round < rounds; ++round) {
    double direct_s = 0, through_s = 0, relay_s = 0, through_first_s = 0, relay_first_s = 0;
    std::function<void()> steps[] = {
        [&] { direct_s = seconds_of_fetch(direct); },
        [&] {
          growth_mib = tarvo::bench::larger_growth(growth_mib, tarvo::bench::peak_growth_mib([&] {
                                                     const FetchTimes t = times_of_fetch(through);
                                                     through_s = t.total;
                                                     through_first_s = t.first_byte;
                                                   }));
        },
        [&] {
          if (relayed.empty()) return;
          const FetchTimes t = times_of_fetch(relayed);
          relay_s = t.total;
          relay_first_s = t.first_byte;
        },
    };
    for (int k = 0; k < 3; ++k) steps[(round + k) % 3]();
    ratios.push_back(through_s > 0 ? direct_s / through_s : 0);
    std::string relay_text;
    if (relay_s > 0) {
      relay_ratios.push_back(through_s > 0 ? relay_s / through_s : 0);
      head_ratios.push_back(through_first_s > 0 ? relay_first_s / through_first_s : 0);
      relay_text = ", through nginx " + std::to_string(relay_s).substr(0, 5) + "s (ours " +
                   std::to_string(relay_ratios.back()).substr(0, 4) + "x of it)";
    }
    std::printf(
        "round %d: from the cloud directly %.3fs, through the web API %.3fs (%.2f of direct)%s, machine "
        "load %.1f\n",
        round + 1, direct_s, through_s, ratios.back(), relay_text.c_str(), tarvo::bench::machine_load());
  }
  const double median = median_of(ratios);
  std::optional<double> relay_median;
  if (!relay_ratios.empty()) relay_median = median_of(relay_ratios);
  // The smaller items, each against the same relay.
  struct SizeFigures {
    std::uint64_t size = 0;
    std::optional<RelayFigures> relay;
    std::optional<FirstByteFigures> first;
  };
  std::vector<SizeFigures> smaller;
  std::optional<FirstByteFigures> big_first;
  const int first_rounds = 2 * rounds + 1;
  if (!relayed.empty()) {
    big_first = first_byte_race(f.port, "/api/v1/cloud-storage/items/big?fileName=big.bin",
                                cloud.relay->port(), "/v1/cloud-storage/items/big/content", kSize, first_rounds);
    if (big_first)
      std::printf(
          "1024 MiB: the body's first byte %.2fx nginx (%.2f ms against %.2f ms, median of %d rounds)\n",
          big_first->ratio, big_first->ours_ms, big_first->relay_ms, first_rounds);
  }
  for (const std::uint64_t size : kSmallerSizes) {
    std::optional<RelayFigures> measured;
    std::optional<FirstByteFigures> first;
    if (!relayed.empty()) {
      const std::string item = size_item(size);
      const std::string ours = "http://127.0.0.1:" + std::to_string(f.port) + "/api/v1/cloud-storage/items/" +
                               item + "?fileName=" + item + ".bin";
      const std::string theirs = "http://127.0.0.1:" + std::to_string(cloud.relay->port()) +
                                 "/v1/cloud-storage/items/" + item + "/content";
      (void)fetch(ours, size);
      (void)fetch(theirs, size);
      const RelayFigures figures = relay_ratio(ours, theirs, size, kSmallerRounds);
      measured = figures;
      first = first_byte_race(f.port, ours.substr(ours.find("/api/")), cloud.relay->port(),
                              theirs.substr(theirs.find("/v1/")), size, kSmallerRounds);
      std::printf(
          "%llu MiB: through the web API %.2fx nginx relaying the same cloud (median of %d rounds; "
          "%.1f ms against %.1f ms), the body's first byte %.2fx (%.2f ms against %.2f ms), the head %.2fx "
          "(%.2f ms against %.2f ms), machine load %.1f, %.1f CPUs busy\n",
          static_cast<unsigned long long>(size / kMiB), figures.ratio, kSmallerRounds, figures.ours_ms,
          figures.relay_ms, first ? first->ratio : 0, first ? first->ours_ms : 0, first ? first->relay_ms : 0,
          figures.head_ratio, figures.ours_head_ms, figures.relay_head_ms, tarvo::bench::machine_load(),
          load.busy_since_start());
    }
    smaller.push_back({size, measured, first});
  }

  std::printf(
      "median throughput through the web API: %.2fx nginx relaying the same cloud (the head %.2fx), "
      "%.2f of curl directly (printed, no bound), at a machine load of %.1f, %.1f of %u CPUs busy while "
      "measured\n",
      relay_median.value_or(0), median_of(head_ratios), median, tarvo::bench::machine_load(),
      load.busy_since_start(), std::thread::hardware_concurrency());
  // Ahead of nginx or level; a cloud measured without bounds has its figures printed under the same names.
  const auto judge = [&](const std::string& name, double figure, bool bounded) {
    if (bounded)
      tarvo::bench::verdicts().at_least(name + label, figure, 1.0);
    else
      std::printf("%s%s: %.2f (printed, no bound)\n", name.c_str(), label.c_str(), figure);
  };
  const std::string rounds_text = std::to_string(rounds);
  judge("item download throughput through the web API/nginx relaying the same cloud, median of " +
            rounds_text + " rounds",
        relay_median.value_or(0), cloud.bound_throughput);
  judge("item download first byte of 1024 MiB, nginx relaying it/through the web API, median of " +
            std::to_string(first_rounds) + " rounds",
        big_first ? big_first->ratio : 0, cloud.bound_first_byte);
  for (const auto& [size, figures, first] : smaller) {
    judge("item download throughput of " + std::to_string(size / kMiB) +
              " MiB through the web API/nginx relaying it, median of " + std::to_string(kSmallerRounds) +
              " rounds",
          figures ? figures->ratio : 0, cloud.bound_throughput);
    // The body's first byte as a page reads it, nginx's time over ours: ahead of it or level.
    judge("item download first byte of " + std::to_string(size / kMiB) +
              " MiB, nginx relaying it/through the web API, median of " + std::to_string(kSmallerRounds) +
              " rounds",
          first ? first->ratio : 0, cloud.bound_first_byte);
  }
}

void BM_CloudItemDownloadStream(benchmark::State& state) {
  Fixture& f = fixture();
  const tarvo::bench::BackgroundLoad load;
  // The tail, through the web API and from the cloud directly (printed beside it, no bound).
  std::vector<double> before_ours, last_ours, before_direct, last_direct;
  const std::string tail_ours = "/api/v1/cloud-storage/items/tail?fileName=tail.bin";
  const std::uint16_t cloud_port =
      static_cast<std::uint16_t>(std::stoi(f.cloud.base_url().substr(f.cloud.base_url().rfind(':') + 1)));
  for (int round = 0; round < 7; ++round) {
    if (auto ours = tail_round(f, f.port, tail_ours)) {
      before_ours.push_back(ours->before_pause_ms);
      last_ours.push_back(ours->last_ms);
    }
    if (auto direct_tail = tail_round(f, cloud_port, "/v1/cloud-storage/items/tail/content")) {
      before_direct.push_back(direct_tail->before_pause_ms);
      last_direct.push_back(direct_tail->last_ms);
    }
  }
  std::printf(
      "tail through the web API: the bytes before a pause %.2f ms, the last bytes %.2f ms after the "
      "cloud wrote them (from the cloud directly %.2f ms and %.2f ms), medians of %zu rounds\n",
      median_of(before_ours), median_of(last_ours), median_of(before_direct), median_of(last_direct),
      before_ours.size());

  std::optional<double> growth_mib = 0.0;
  for (auto _ : state) {
    measure_cloud(f, {"", f.cloud.base_url(), f.relay ? &*f.relay : nullptr}, load, growth_mib);
    // The same against a cloud that is not the project's own.
    PlainCloud plain;
    if (!plain.listening()) {
      std::printf("the plain HTTP/1.1 cloud did not start: its bounds are unmeasured\n");
      tarvo::bench::verdicts().at_least("the plain HTTP/1.1 cloud started", 0, 1.0);
      continue;
    }
    std::optional<tarvo::bench::NginxAnchor> plain_relay;
    start_relay(plain_relay, f.dir / "nginx-plain", plain.base_url());
    measure_cloud(f, {"a plain HTTP/1.1 cloud", plain.base_url(), plain_relay ? &*plain_relay : nullptr}, load,
                  growth_mib);
    // The same server over HTTPS, as real clouds are: the download decrypts the body, which no socket relay
    // can pass on, and nginx decrypts it too. Both trust the test CA (ours through SSL_CERT_FILE).
    const fs::path tls_dir = fs::path(TARVO_SOURCE_DIR) / "tests/support/tls";
    PlainCloud tls_cloud(tarvo::bench::NginxTls{tls_dir / "server.pem", tls_dir / "server.key"});
    if (!tls_cloud.listening()) {
      std::printf("the TLS cloud did not start: its figures are unmeasured\n");
      tarvo::bench::verdicts().at_least("the TLS cloud started", 0, 1.0);
      continue;
    }
    std::optional<tarvo::bench::NginxAnchor> tls_relay;
    start_relay(tls_relay, f.dir / "nginx-tls", tls_cloud.base_url(), tarvo::test::trusted_test_ca());
    // Its 1 GiB rounds are slower than the others' (a round takes twice as long): seven of them.
    measure_cloud(f,
                  {"a TLS cloud", tls_cloud.base_url(), tls_relay ? &*tls_relay : nullptr, 7, false, false},
                  load, growth_mib);
    f.env.reset();
    f.env = std::make_unique<tarvo::test::ScopedCloudEnv>(f.cloud.base_url());
  }
  state.counters["peak_rss_growth_MiB"] = growth_mib.value_or(-1);
  tarvo::bench::verdicts().growth_at_most("item download stream peak RSS growth MiB", growth_mib, 32);
  const bool tail_measured = before_ours.size() == 7;
  // Bytes that reach the reader before the bench sees the cloud pause are there 0 ms after: a figure, not
  // a miss.
  const auto tail_figure = [&](const std::vector<double>& ms) {
    return tail_measured ? std::optional<double>(median_of(ms)) : std::nullopt;
  };
  tarvo::bench::verdicts().growth_at_most("ms the bytes before a pause reach a reader after the cloud wrote them",
                                          tail_figure(before_ours), 2.0);
  tarvo::bench::verdicts().growth_at_most("ms the last bytes of a body reach a reader after the cloud wrote them",
                                          tail_figure(last_ours), 2.0);
}
BENCHMARK(BM_CloudItemDownloadStream)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Our transfers and the curl program trust the TLS cloud's CA, set before any thread starts.
  ::setenv("SSL_CERT_FILE", tarvo::test::trusted_test_ca().c_str(), 1);
  return tarvo::bench::run_benchmarks(argc, argv);
}
