// GET /cloud-storage/items/{item_id}: the item's bytes streamed through from the loopback cloud, the
// download name, the length only when the cloud declared one, the cloud's errors, the account tested
// before every buffer, and a body the cloud cuts short broken off; the body's behaviours on every road
// (the route's own, for a cloud in plain or over TLS).

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>
#include <nlohmann/json.hpp>

#include "net/http_client.h"
#include "web_api/cloud/item_download_roads.h"
#include "web_api/cloud/cloud_storage_routes.h"

namespace tarvo::web_api::test {
namespace {

using json = nlohmann::json;

class CloudItemContent : public ItemDownloadRoads {
 protected:
  void put(const std::string& id, std::string content, bool declare_length,
           std::optional<std::size_t> hold_after = std::nullopt) {
    tarvo::test::StorageItem item;
    item.content = std::move(content);
    item.declare_length = declare_length;
    item.chunk_bytes = 4096;
    item.hold_after_chunks = hold_after;
    cloud_->put_storage_item(id, item);
  }
};

TEST_F(CloudItemContent, DownloadNamesAsHeaderValues) {
  struct Row {
    std::string name;
    std::optional<std::string> header;
  };
  const Row rows[] = {
      {"report.pdf", "attachment; filename=\"report.pdf\""},
      {"a\\b.txt", "attachment; filename=\"a_b.txt\""},
      {"say \"hi\".txt", "attachment; filename=\"say _hi_.txt\""},
      {"  spaced  ", "attachment; filename=\"  spaced  \""},
      {"报告.txt", "attachment; filename=\"报告.txt\""},
      {"tab\there", "attachment; filename=\"tab\there\""},
      {"line\nbreak", std::nullopt},
      {"del\x7f", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(cloud_content_disposition(row.name), row.header);
  }
}

TEST_F(CloudItemContent, StreamsTheBytesWithTheirHeaders) {
  std::string content;
  for (int i = 0; i < 50'000; ++i) content += static_cast<char>('a' + i % 26);
  put("i1", content, true);
  put("i2", content, false);
  struct Row {
    const char* route;
    bool length;
    std::optional<std::string> disposition;
  };
  const Row rows[] = {
      {"/cloud-storage/items/i1?fileName=a%5Cb.txt", true, "attachment; filename=\"a_b.txt\""},
      {"/cloud-storage/items/i2", false, "attachment; filename=\"cloud-content.bin\""},
      {"/cloud-storage/items/i1?fileName=", true, "attachment; filename=\"cloud-content.bin\""},
      {"/cloud-storage/items/i1?fileName=+%20+", true, "attachment; filename=\"cloud-content.bin\""},
      {"/cloud-storage/items/i2?fileName=a%0Ab", false, std::nullopt},
  };
  for (const Road& road : kRoads) {
    ASSERT_TRUE(use_road(road));
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(road.name) + ", " + row.route);
      auto r = send(net::HttpMethod::get, row.route, std::nullopt, {{"x-tarvo-api-request-id", "req-1"}});
      ASSERT_EQ(r.status(), 200) << r.text();
      EXPECT_EQ(r.body, content);
      EXPECT_EQ(r.headers().get("Content-Type").value_or(""), "application/octet-stream");
      EXPECT_EQ(r.headers().get("Content-Length").has_value(), row.length);
      if (row.length) {
        EXPECT_EQ(*r.headers().get("Content-Length"), std::to_string(content.size()));
      }
      EXPECT_EQ(r.headers().get("Content-Disposition"), row.disposition);
      EXPECT_EQ(r.headers().get("x-tarvo-api-request-id").value_or(""), "req-1");
    }
  }
  EXPECT_EQ(storage_targets().front(), "/v1/cloud-storage/items/i1/content");
}

TEST_F(CloudItemContent, PassesCloudErrorsAndRenewsOnce) {
  put("i1", "bytes", true);
  for (const Road& road : kRoads) {
    ASSERT_TRUE(use_road(road));
    SCOPED_TRACE(road.name);
    auto missing = send(net::HttpMethod::get, "/cloud-storage/items/nope");
    EXPECT_EQ(missing.status(), 404);
    EXPECT_EQ(json::parse(missing.text()), (json{{"error", "内容不存在"}, {"code", "not_found"}}));

    cloud_->set_storage_auth_mode(tarvo::test::StorageAuthMode::Unauthorized401Once);
    const auto before = storage_requests().size();
    auto renewed = send(net::HttpMethod::get, "/cloud-storage/items/i1");
    EXPECT_EQ(renewed.status(), 200);
    EXPECT_EQ(renewed.body, "bytes");
    EXPECT_EQ(storage_requests().size(), before + 2);
  }
}

// The cloud connection a download opens while its request is admitted is the one its exchange uses (the
// cloud sees one connection per download, never a second beside it), and a download whose account check
// fails asks the cloud for nothing.
TEST_F(CloudItemContent, TheConnectionOpenedAheadIsTheOneUsedAndNothingIsAskedBeforeTheChecksPass) {
  put("i1", std::string(100'000, 'q'), true);
  struct Row {
    const char* name;
    bool account_current;
    int status;
  };
  const Row rows[] = {{"the account that asked is current", true, 200},
                      {"the account's folder is no longer the current one", false, 422}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.account_current && !user_storage_->current_key_and_generation()) {
      ASSERT_TRUE(user_storage_->activate(42, 7));
    }
    if (!row.account_current) user_storage_->deactivate();
    const auto asked_before = storage_requests().size();
    const auto connections_before = cloud_->server().connections_accepted();
    auto r = send(net::HttpMethod::get, "/cloud-storage/items/i1?fileName=i1.bin");
    EXPECT_EQ(r.status(), row.status) << r.text();
    if (row.account_current) {
      EXPECT_EQ(r.body.size(), 100'000u);
      EXPECT_EQ(storage_requests().size(), asked_before + 1);
      EXPECT_EQ(cloud_->server().connections_accepted(), connections_before + 1);
    } else {
      EXPECT_EQ(storage_requests().size(), asked_before) << "the cloud was asked before the account check passed";
    }
  }
}

// Read to its end: the bytes, and whether it broke off instead of ending.
struct ReadToEnd {
  std::size_t received = 0;
  bool broken = false;
};

ReadToEnd read_to_end(net::HttpStream& stream, std::size_t already) {
  ReadToEnd read{already, false};
  for (;;) {
    auto chunk = stream.next_chunk();
    if (!chunk) {
      read.broken = true;
      return read;
    }
    if (!*chunk) return read;
    read.received += (*chunk)->size();
  }
}

// On the route's own road a plain body of a declared length is relayed from the cloud's socket, a chunked
// one piece by piece, a TLS one of either framing decrypted piece by piece: each breaks off when the account that asked is
// signed out, with none of the bytes the cloud sends after it.
TEST_F(CloudItemContent, BreaksOffWhenTheAccountChangesMidway) {
  const std::size_t total = 64 * 4096;
  const std::size_t before_hold = 2 * 4096;
  for (const Road& road : kRoads) {
    ASSERT_TRUE(use_road(road));
    for (const bool declare_length : {true, false}) {
      SCOPED_TRACE(std::string(road.name) + (declare_length ? ", declared length" : ", chunked"));
      if (!user_storage_->current_key_and_generation()) {
        ASSERT_TRUE(user_storage_->activate(42, 7));
      }
      put("big", std::string(total, 'z'), declare_length, 2);
      net::HttpClient client;
      auto opened = client.open_stream(net::HttpRequest::get(server_->url("/api/v1/cloud-storage/items/big")));
      ASSERT_TRUE(opened) << opened.error().message();
      ASSERT_EQ(opened->status(), 200);
      ASSERT_TRUE(cloud_->wait_for_storage_hold()) << "the cloud never reached its hold";
      // The first chunks come through while the account is the one that asked.
      auto first = opened->next_chunk();
      ASSERT_TRUE(first && *first);
      user_storage_->deactivate();
      cloud_->release_storage_hold();
      const ReadToEnd read = read_to_end(*opened, (*first)->size());
      EXPECT_TRUE(read.broken) << "the download ended normally after " << read.received << " bytes";
      EXPECT_LE(read.received, before_hold) << "bytes the cloud sent after the sign-out reached the page";
    }
  }
}

// The cloud closing its connection before the body is whole breaks the page's download off (never a
// short body that ends as if complete), whichever way the body comes.
TEST_F(CloudItemContent, TheCloudEndingEarlyBreaksThePageOff) {
  const std::size_t total = 64 * 4096;
  for (const Road& road : kRoads) {
    ASSERT_TRUE(use_road(road));
    for (const bool declare_length : {true, false}) {
      SCOPED_TRACE(std::string(road.name) + (declare_length ? ", declared length" : ", chunked"));
      tarvo::test::StorageItem item;
      item.content = std::string(total, 'q');
      item.declare_length = declare_length;
      item.chunk_bytes = 4096;
      item.cut_after_chunks = 40;
      cloud_->put_storage_item("cut", item);
      net::HttpClient client;
      auto opened = client.open_stream(net::HttpRequest::get(server_->url("/api/v1/cloud-storage/items/cut")));
      ASSERT_TRUE(opened) << opened.error().message();
      ASSERT_EQ(opened->status(), 200);
      const ReadToEnd read = read_to_end(*opened, 0);
      EXPECT_TRUE(read.broken) << "a body cut at " << read.received << " bytes ended as if whole";
      EXPECT_LE(read.received, 40 * 4096u);
    }
  }
}

// The cloud's head may come well before any of its body (a cloud that looks the bytes up first): the page
// gets the head with nothing of the body read, and what then comes is the whole body, or a body broken off
// where the cloud ends before it.
TEST_F(CloudItemContent, AHeadThatComesAloneIsFollowedByItsWholeBodyOrBrokenOff) {
  const std::string content = [] {
    std::string text;
    for (int i = 0; text.size() < 300 * 1000; ++i) text += std::to_string(i) + ",";
    return text;
  }();
  struct Row {
    const char* name;
    bool cut;  // the cloud closes right after its head
  };
  for (const Road& road : kRoads) {
    ASSERT_TRUE(use_road(road));
    for (const Row row : {Row{"held before the body", false}, Row{"cut after the head", true}}) {
      SCOPED_TRACE(std::string(road.name) + ", " + row.name);
      tarvo::test::StorageItem item;
      item.content = content;
      item.declare_length = true;
      item.chunk_bytes = 64 * 1024;
      if (row.cut)
        item.cut_after_chunks = 0;
      else
        item.hold_after_chunks = 0;
      cloud_->put_storage_item("alone", item);
      net::HttpClient client;
      auto opened = client.open_stream(net::HttpRequest::get(server_->url("/api/v1/cloud-storage/items/alone")));
      ASSERT_TRUE(opened) << opened.error().message();
      ASSERT_EQ(opened->status(), 200);
      EXPECT_EQ(opened->head().content_length(), content.size());
      if (!row.cut) {
        ASSERT_TRUE(cloud_->wait_for_storage_hold(std::chrono::seconds(10)));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // far longer than any watch for bytes
        cloud_->release_storage_hold();
        auto all = opened->read_all(1 << 20);
        ASSERT_TRUE(all) << all.error().full_text();
        EXPECT_TRUE(*all == content) << "got " << all->size() << " bytes of " << content.size();
      } else {
        const ReadToEnd read = read_to_end(*opened, 0);
        EXPECT_TRUE(read.broken) << "a body the cloud never sent ended as if whole";
        EXPECT_EQ(read.received, 0u);
      }
    }
  }
}

// A client that leaves after the first bytes must not leave the cloud's transfer open behind it: the body
// is far larger than every buffer on the way, so the cloud sees its connection go only if the transfer is
// stopped (a transfer held paused would keep it open without end).
TEST_F(CloudItemContent, ClientLeavingMidwayStopsTheCloudTransfer) {
  struct Row {
    const char* id;
    bool declare_length;
  };
  const Row rows[] = {{"fixed", true}, {"chunked", false}};
  std::size_t left = 0;
  for (const Road& road : kRoads) {
    ASSERT_TRUE(use_road(road));
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(road.name) + ", " + row.id);
      tarvo::test::StorageItem item;
      item.generated_size = 512ull << 20;
      item.declare_length = row.declare_length;
      item.chunk_bytes = 64 * 1024;
      cloud_->put_storage_item(row.id, item);
      {
        net::HttpClient client;
        auto opened = client.open_stream(
            net::HttpRequest::get(server_->url(std::string("/api/v1/cloud-storage/items/") + row.id)));
        ASSERT_TRUE(opened) << opened.error().message();
        ASSERT_EQ(opened->status(), 200);
        auto first = opened->next_chunk();
        ASSERT_TRUE(first && *first);
        EXPECT_EQ((*first)->substr(0, 16), tarvo::test::CloudFixture::generated_block().substr(0, 16));
      }  // the stream and its connection go here
      ++left;
      EXPECT_TRUE(cloud_->wait_for_storage_bodies_left(left))
          << "the cloud transfer went on after the client left";
    }
  }
  // The server still answers on a new connection.
  put("small", "after", true);
  auto after = send(net::HttpMethod::get, "/cloud-storage/items/small");
  EXPECT_EQ(after.status(), 200);
  EXPECT_EQ(after.body, "after");
}

// A page that stops reading without leaving is dropped once its write limit passes, and the cloud's
// connection ends with it, on every way the body is relayed (the cloud's socket for a declared length and
// the decoded pieces otherwise, the decrypted pieces for a cloud over TLS), not after a
// wait of its own.
TEST_F(CloudItemContent, PageThatStopsReadingEndsTheCloudConnectionWithIt) {
  const bool declared[] = {true, false};
  net::HttpClient client;
  std::vector<net::HttpStream> pages;
  for (const Road& road : kRoads) {
    ASSERT_TRUE(use_road(road));
    for (bool declare : declared) {
      tarvo::test::StorageItem item;
      item.generated_size = 512ull << 20;
      item.declare_length = declare;
      item.chunk_bytes = 64 * 1024;
      const std::string id = std::to_string(static_cast<int>(road.kind)) + (declare ? "fixed" : "chunked");
      cloud_->put_storage_item(id, item);
      auto opened = client.open_stream(
          net::HttpRequest::get(server_->url("/api/v1/cloud-storage/items/" + id)));
      ASSERT_TRUE(opened) << opened.error().message();
      ASSERT_EQ(opened->status(), 200);
      auto first = opened->next_chunk();
      ASSERT_TRUE(first && *first);
      pages.push_back(std::move(*opened));  // kept open, never read again
    }
  }
  // The page's write limit is 30 s; the cloud's connections end within a few seconds after it.
  EXPECT_TRUE(cloud_->wait_for_storage_bodies_left(pages.size(), std::chrono::seconds(45)))
      << "the cloud's connections outlived the stalled pages";
}

}  // namespace
}  // namespace tarvo::web_api::test
