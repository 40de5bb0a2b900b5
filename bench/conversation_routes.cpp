// The two heaviest conversation routes of the real tarvo_web_api program, each at two sizes, timed over
// HTTP as the page meets them: GET /api/v1/conversations over a store of 5,000, 10,000 and 50,000
// conversations, and GET /api/v1/conversations/{id}/messages of a conversation of 2,000 and 20,000
// messages. The homes are written as the program leaves them (the index, a folder per conversation, the
// message log) before the program starts on them; each request is the best of rounds run in turn on the
// running programs, so that the machine's load falls on every size. The answers are read as a browser's
// network stack reads them, through one small buffer and kept nowhere, so that the time is the route's
// and the wire's and not a client's copies of a body of megabytes.
// Targets: the growth exponent bounded, ten times the size in at most eleven times the time, for both
// routes; and the list at 50,000 within five times the list at 10,000.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "storage/file_store/conversation_index.h"
#include "storage/file_store/jsonl.h"
#include "storage/file_store/paths.h"
#include "storage/file_store/stored_message.h"
#include "web_api_program.h"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace tarvo;
using namespace tarvo::storage::file_store;
using namespace std::chrono_literals;

constexpr int kRounds = 7;
constexpr double kMaxTenfold = 11.0;
constexpr double kMaxFivefoldList = 5.0;
constexpr const char* kBig = "00000000-0000-4000-8000-0000000b1600";

std::string conversation_id(int i) {
  char id[40];
  std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
  return id;
}

// A data home of `entries` conversations, one of which (kBig) holds `messages` messages.
bench::ProgramHome make_home(int entries, int messages) {
  bench::ProgramHome home{bench::make_temp_dir("profile"), bench::make_temp_dir("data")};
  std::vector<ConversationIndexEntry> index;
  for (int i = 0; i < entries; ++i) {
    ConversationIndexEntry e;
    e.id = i == 0 ? kBig : conversation_id(i);
    e.title = "对话 " + std::to_string(i) + " about something ordinary";
    e.created_at = "2025-03-01T08:15:42.118+00:00";
    e.updated_at = "2025-03-" + std::to_string(10 + i % 18) + "T08:15:" + std::to_string(10 + i % 50) + "+00:00";
    e.is_archived = i % 10 == 0 && i != 0;
    e.is_pinned = i % 97 == 0;
    fs::create_directories(home.data / "conversations" / e.id);
    index.push_back(std::move(e));
  }
  if (!write_global_index(global_index_path(home.data), index)) std::abort();
  const fs::path file = home.data / "conversations" / kBig / "messages.jsonl";
  for (int i = 0; i < messages; ++i) {
    StoredMessage m;
    m.id = "m" + std::to_string(i);
    m.conversation_id = kBig;
    m.role = i % 2 ? "assistant" : "user";
    m.content = nlohmann::json{{"text", "第 " + std::to_string(i) + " 条消息, with some ordinary text in it"}};
    m.created_at = "2025-03-01T08:15:42.118204700+00:00";
    m.schema_version = 2;
    m.sequence = static_cast<std::uint64_t>(i + 1);
    if (!append_json_line(file, m)) std::abort();
  }
  return home;
}

// A kept loopback connection that reads each answer's body through one buffer of 256 KiB, to its length.
class RouteClient {
 public:
  explicit RouteClient(std::uint16_t port)
      : host_("127.0.0.1:" + std::to_string(port)), socket_(io_), piece_(256 * 1024) {
    socket_.connect({asio::ip::make_address("127.0.0.1"), port});
    socket_.set_option(asio::ip::tcp::no_delay(true));
  }

  // The status of one GET of `target` whose whole body came, or the failure.
  std::string get(const std::string& target) {
    http::request<http::empty_body> request{http::verb::get, target, 11};
    request.set(http::field::host, host_);
    request.keep_alive(true);
    boost::system::error_code ec;
    http::write(socket_, request, ec);
    if (ec) return "write: " + ec.message();
    http::response_parser<http::empty_body> parser;
    parser.body_limit(boost::none);
    http::read_header(socket_, buffer_, parser, ec);
    if (ec) return "read: " + ec.message();
    // The body straight from the socket into the one buffer: what the head's read took of it first, then
    // the rest up to its length.
    const auto length = parser.content_length();
    if (!length) return "no Content-Length";
    std::uint64_t received = std::min<std::uint64_t>(buffer_.size(), *length);
    buffer_.consume(static_cast<std::size_t>(received));
    while (received < *length) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(piece_.size(), *length - received));
      received += socket_.read_some(asio::buffer(piece_.data(), want), ec);
      if (ec) return "read: " + ec.message();
    }
    return std::to_string(parser.get().result_int());
  }

 private:
  std::string host_;
  asio::io_context io_;
  asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
  std::vector<char> piece_;
};

// One program on one home, with a client that keeps its connection.
struct Running {
  bench::ProgramHome home;
  std::unique_ptr<bench::WebApiProgram> program;
  std::unique_ptr<RouteClient> client;

  Running(int entries, int messages) : home(make_home(entries, messages)) {
    {
      bench::WebApiProgram first(home);  // the first start makes the master key and the data version
      (void)first.seconds_to_health();
    }
    program = std::make_unique<bench::WebApiProgram>(home);
    (void)program->seconds_to_health();
    client = std::make_unique<RouteClient>(program->port());
  }
  ~Running() {
    client.reset();
    program.reset();
    std::error_code ec;
    fs::remove_all(home.profile, ec);
    fs::remove_all(home.data, ec);
  }

  // Seconds of one GET of `path`; the program exits 1 when it does not answer 200.
  double get(const std::string& path) {
    const auto start = std::chrono::steady_clock::now();
    const std::string status = client->get(path);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (status != "200") {
      std::fprintf(stderr, "GET %s: %s\n", path.c_str(), status.c_str());
      std::exit(1);
    }
    return s;
  }
};

}  // namespace

int main() {
  Running small(5000, 2000);
  Running middle(10000, 0);
  Running large(50000, 20000);
  const std::string list = "/api/v1/conversations";
  const std::string messages = std::string("/api/v1/conversations/") + kBig + "/messages";
  // The program keeps a list it made while index.json stays as it was, once the file is a few seconds old
  // (a change within the file system's time granularity could not be told): the rounds time repeated
  // lists of a settled store, as a user who comes back to the list meets them. Then a warm-up of each, and
  // the best of the rounds.
  for (Running* r : {&small, &middle, &large}) {
    std::error_code ec;
    const auto written = fs::last_write_time(r->home.data / "index.json", ec);
    if (ec) continue;
    const auto settled = written + 3s;
    if (const auto now = fs::file_time_type::clock::now(); now < settled) std::this_thread::sleep_for(settled - now);
  }
  for (Running* r : {&small, &middle, &large}) (void)r->get(list);
  (void)small.get(messages);
  (void)large.get(messages);
  double list_5k = 1e9, list_10k = 1e9, list_50k = 1e9, messages_2k = 1e9, messages_20k = 1e9;
  for (int round = 0; round < kRounds; ++round) {
    list_5k = std::min(list_5k, small.get(list));
    list_10k = std::min(list_10k, middle.get(list));
    list_50k = std::min(list_50k, large.get(list));
    messages_2k = std::min(messages_2k, small.get(messages));
    messages_20k = std::min(messages_20k, large.get(messages));
  }
  std::printf("GET the list: 5,000 %.1f ms, 10,000 %.1f ms, 50,000 %.1f ms (growth exponent %.3f)\n",
              list_5k * 1e3, list_10k * 1e3, list_50k * 1e3, std::log10(list_50k / list_5k));
  std::printf("GET the messages: 2,000 %.1f ms, 20,000 %.1f ms (growth exponent %.3f)\n", messages_2k * 1e3,
              messages_20k * 1e3, std::log10(messages_20k / messages_2k));
  bench::Verdicts verdicts;
  verdicts.at_most("GET list 50000/5000 conversations", list_50k / list_5k, kMaxTenfold);
  verdicts.at_most("GET list 50000/10000 conversations", list_50k / list_10k, kMaxFivefoldList);
  verdicts.at_most("GET messages 20000/2000", messages_20k / messages_2k, kMaxTenfold);
  return verdicts.exit_code();
}
