// The item download on each of its roads (the cloud's connection opened ahead and its head read by the
// route, for a cloud at its address, by name, or over TLS, its session set up by the route's exchange):
// - a page that leaves while it is under way ends the cloud's connection and the page's socket at once,
//   wherever the download stood (the cloud's head still to come, its body stalled, the body being
//   relayed), not at the head's 30-minute or the body's 2-minute deadline; the descriptors the process
//   holds are counted before and after;
// - a head the cloud gets wrong is a 502 saying the cloud answered wrongly, asked once, never a 200 with a
//   length the page would wait for nor a network fault;
// - a chunked body, an HTTP/1.0 body that ends with the connection and a redirect are each passed on with
//   the cloud asked once for each address, whichever way it is reached.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/wait.h"
#include "web_api/cloud/item_download_roads.h"

namespace tarvo::web_api::test {
namespace {

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A page's connection to the web API, made by hand so that the test decides when it goes.
class Page {
 public:
  explicit Page(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)), port_(port) {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // No read waits past this: a test that fails does so with a message.
    timeval limit{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
  }
  ~Page() { leave(); }
  Page(const Page&) = delete;
  Page& operator=(const Page&) = delete;

  bool ask(const std::string& target) {
    const std::string text =
        "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n\r\n";
    return connected_ && ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }
  // Reads until the head and at least one byte of the body came; false when the answer ended or failed first.
  bool read_head_and_first_bytes() {
    std::string got;
    char buffer[4096];
    for (;;) {
      const auto n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return false;
      got.append(buffer, static_cast<std::size_t>(n));
      const auto end = got.find("\r\n\r\n");
      if (end != std::string::npos && got.size() > end + 4) return got.starts_with("HTTP/1.1 200");
    }
  }
  void leave() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  std::uint16_t port_;
  bool connected_ = false;
};

enum class Stage { head_pending, body_stalled, relaying };

class DownloadPageLeft : public ItemDownloadRoads {
 protected:

  tarvo::test::StorageItem item_for(Stage stage) {
    tarvo::test::StorageItem item;
    item.declare_length = true;
    item.chunk_bytes = 4096;
    switch (stage) {
      case Stage::head_pending:
        item.content = std::string(64 * 1024, 'h');
        item.head_delay = std::chrono::hours(1);
        break;
      case Stage::body_stalled:
        item.content = std::string(64 * 1024, 's');
        item.stall_after_chunks = 2;
        break;
      case Stage::relaying:
        // Far more than every buffer on the way: the cloud goes on writing until its connection ends.
        item.generated_size = 512ull << 20;
        item.chunk_bytes = 64 * 1024;
        break;
    }
    return item;
  }
};

TEST_F(DownloadPageLeft, TheCloudsConnectionAndThePagesSocketEndWithThePage) {
  struct Moment {
    const char* name;
    Stage stage;
  };
  const Moment moments[] = {{"the cloud's head still to come", Stage::head_pending},
                            {"the cloud's body stalled", Stage::body_stalled},
                            {"the body being relayed", Stage::relaying}};
  tarvo::test::StorageItem warm_item;
  warm_item.content = std::string(10'000, 'w');
  cloud_->put_storage_item("warm", warm_item);
  std::size_t left = 0;
  // A first pass starts what each road starts on its first use (a transfer thread's wake-up pair); the
  // second one counts the descriptors.
  for (const bool counted : {false, true}) {
    for (const Road& road : kRoads) {
      ASSERT_TRUE(use_road(road));
      // Whole downloads first, more than the server has connection threads (each starts on its first
      // download): whatever the road and the server keep between downloads is in the count.
      for (int i = 0; i < 16; ++i) {
        auto warm = send(net::HttpMethod::get, "/cloud-storage/items/warm");
        ASSERT_EQ(warm.status(), 200) << road.name << ": " << warm.text();
        ASSERT_EQ(warm.body.size(), 10'000u);
      }
      const std::size_t before = open_descriptors();
      for (const Moment& moment : moments) {
        SCOPED_TRACE(std::string(road.name) + ", " + moment.name + (counted ? ", counted" : ""));
        const std::string id =
            std::to_string(static_cast<int>(road.kind)) + "-" + std::to_string(static_cast<int>(moment.stage));
        cloud_->put_storage_item(id, item_for(moment.stage));
        const std::size_t asked = storage_requests().size();
        {
          Page page(server_->port());
          ASSERT_TRUE(page.ask("/api/v1/cloud-storage/items/" + id + "?fileName=x.bin"));
          if (moment.stage == Stage::head_pending) {
            ASSERT_TRUE(tarvo::test::wait_until([&] { return storage_requests().size() > asked; }))
                << "the cloud was never asked";
          } else {
            ASSERT_TRUE(page.read_head_and_first_bytes()) << "the page got no body";
          }
          EXPECT_GT(open_descriptors(), before) << "the download holds no descriptor of its own";
        }  // the page leaves here
        ++left;
        // Far within the cloud's own deadlines (the head's 30 minutes, the body's 2): a loaded machine may
        // be slow, and only a failing test waits this long.
        EXPECT_TRUE(cloud_->wait_for_storage_bodies_left(left, tarvo::test::kWaitLimit))
            << "the cloud's connection outlived the page";
        if (!counted) continue;
        std::size_t now = 0;
        EXPECT_TRUE(tarvo::test::wait_until([&] { return (now = open_descriptors()) <= before; }))
            << now << " descriptors open after the page left, " << before << " before it came";
      }
    }
  }
  // The server goes on answering.
  auto after = send(net::HttpMethod::get, "/cloud-storage/items/warm");
  EXPECT_EQ(after.status(), 200);
  EXPECT_EQ(after.body.size(), 10'000u);
}

class CloudItemConnectionKept : public ItemDownloadRoads {};

// A download read to its end leaves its connection to the cloud for the next one (relayed by its socket or
// read piece by piece, plain or TLS): the cloud accepts no new connection for most of the downloads that
// follow. The server gives the connection back just after the page's last byte, so one of them may still
// come before it does.
TEST_F(CloudItemConnectionKept, AWholeDownloadLeavesItsConnectionForTheNext) {
  for (const bool declare_length : {true, false}) {
    tarvo::test::StorageItem item;
    item.content = std::string(300 * 1000, 'k');
    item.declare_length = declare_length;
    item.chunk_bytes = 64 * 1024;
    cloud_->put_storage_item(declare_length ? "length" : "chunked", item);
  }
  constexpr int kFollowing = 4;
  for (const Road& road : kRoads) {
    ASSERT_TRUE(use_road(road));
    for (const char* id : {"length", "chunked"}) {
      SCOPED_TRACE(std::string(road.name) + ", " + id);
      const std::string path = std::string("/cloud-storage/items/") + id + "?fileName=k.bin";
      auto first = send(net::HttpMethod::get, path);
      ASSERT_EQ(first.status(), 200) << first.text();
      const std::size_t asked = storage_requests().size();
      const std::size_t accepted = cloud_->server().connections_accepted();
      for (int i = 0; i < kFollowing; ++i) {
        auto r = send(net::HttpMethod::get, path);
        ASSERT_EQ(r.status(), 200) << r.text();
        EXPECT_EQ(r.body.size(), 300'000u);
      }
      EXPECT_EQ(storage_requests().size(), asked + kFollowing) << "a download asked the cloud twice";
      EXPECT_LT(cloud_->server().connections_accepted() - accepted, static_cast<std::size_t>(kFollowing) / 2)
          << "the downloads connected anew instead of taking the connection the one before left";
    }
  }
}

class CloudItemMalformedHead : public ItemDownloadRoads {};

TEST_F(CloudItemMalformedHead, IsABadGatewaySayingTheCloudAnsweredWrongly) {
  struct Row {
    const char* name;
    std::string head;
  };
  const Row rows[] = {
      {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 9\r\n\r\nbytes"},
      {"a NUL in a field", std::string("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-Note: a\0b\r\n\r\nbytes", 56)},
      {"a length that is no number", "HTTP/1.1 200 OK\r\nContent-Length: 5x\r\n\r\nbytes"},
      {"a length of 2^63-1", "HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775807\r\n\r\nbytes"},
      {"a field name with a space", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nBad Field: x\r\n\r\nbytes"},
      {"a length beside chunks",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n5\r\nbytes\r\n0\r\n\r\n"},
  };
  for (const Road& road : kRoads) {
    ASSERT_TRUE(use_road(road));
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(road.name) + ", " + row.name);
      tarvo::test::StorageItem item;
      item.raw_head = row.head;
      cloud_->put_storage_item("bad", item);
      const std::size_t asked = storage_requests().size();
      auto r = send(net::HttpMethod::get, "/cloud-storage/items/bad?fileName=bad.bin");
      EXPECT_EQ(r.status(), 502) << r.text();
      EXPECT_EQ(nlohmann::json::parse(r.text(), nullptr, false).value("error", ""),
                "云端返回了无法识别的内容，请稍后重试")
          << r.text();
      EXPECT_EQ(storage_requests().size(), asked + 1) << "the cloud was not asked exactly once";
    }
  }
}

class CloudItemAskedOnce : public ItemDownloadRoads {};

TEST_F(CloudItemAskedOnce, ChunksAnHttp10BodyAndARedirectArePassedOn) {
  const std::string content(300 * 1024 + 7, 'q');
  tarvo::test::StorageItem chunked;
  chunked.content = content;
  chunked.declare_length = false;
  chunked.chunk_bytes = 64 * 1024;
  cloud_->put_storage_item("chunked", chunked);
  tarvo::test::StorageItem old;
  old.content = content;
  old.raw_head = "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n";
  cloud_->put_storage_item("old", old);
  tarvo::test::StorageItem moved;
  moved.raw_head = "HTTP/1.1 302 Found\r\nLocation: /v1/cloud-storage/items/chunked/content\r\nContent-Length: 0\r\n\r\n";
  cloud_->put_storage_item("moved", moved);
  struct Row {
    const char* id;
    std::vector<std::string> asked;  // the cloud paths asked, in turn
  };
  const Row rows[] = {
      {"chunked", {"/v1/cloud-storage/items/chunked/content"}},
      {"old", {"/v1/cloud-storage/items/old/content"}},
      {"moved", {"/v1/cloud-storage/items/moved/content", "/v1/cloud-storage/items/chunked/content"}},
  };
  for (const Road& road : kRoads) {
    ASSERT_TRUE(use_road(road));
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(road.name) + ", " + row.id);
      const std::size_t before = storage_requests().size();
      auto r = send(net::HttpMethod::get, std::string("/cloud-storage/items/") + row.id + "?fileName=x.bin");
      ASSERT_EQ(r.status(), 200) << r.text();
      EXPECT_FALSE(r.headers().contains("Content-Length")) << "a length the cloud never declared";
      EXPECT_TRUE(r.body == content) << r.body.size() << " bytes of " << content.size();
      const auto requests = storage_requests();
      std::vector<std::string> asked;
      for (std::size_t i = before; i < requests.size(); ++i) asked.push_back(requests[i].target);
      EXPECT_EQ(asked, row.asked) << "the cloud was not asked once";
    }
  }
}

}  // namespace
}  // namespace tarvo::web_api::test
