/*
 * Tests how preview files are served for a capability token, both by calling the request handler
 * directly and over HTTP on a loopback port. The fixture builds a small site with links inside and
 * outside its root and registers one folder token and one file token in a registry that the server
 * shares. Requests then go through path checks, content types, response headers and the eviction
 * of old tokens. The loopback server runs only in tests that start it, and TearDown stops it
 * before the fixture goes away.
 */
#include "documents/resource_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

#include "common/async/block_on.h"
#include "common/async/runtime.h"
#include "common/async/spawn.h"
#include "common/async/task.h"
#include "net/http_client.h"
#include "documents/office_fixtures.h"
#include "documents/preview_capabilities.h"

namespace tarvo::documents {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

class PreviewResourceServer : public ::testing::Test {
 protected:
  void SetUp() override {
    rt_.start();
    write(site_ / "page.html", "<h1>page</h1>");
    write(site_ / "img" / "a.png", "PNGDATA");
    write(site_ / "REPORT.PDF", "%PDF");
    write(site_ / "archive.tar.gz", "gz");
    write(site_ / "noext", "plain");
    fs::create_directories(site_ / "folder");
    write(temp_.path() / "secret.txt", "secret");
    // The two links differ only in where they lead: this one leaves the site folder, the next one
    // stays inside it.
    fs::create_symlink(temp_.path() / "secret.txt", site_ / "out.txt");
    fs::create_symlink(site_ / "img" / "a.png", site_ / "in.png");
    // Done only now because canonical needs an existing path. The root is registered in resolved
    // form, so a temporary folder reached through a link does not disturb checks on whether a file
    // lies inside it.
    site_ = fs::canonical(site_);
    folder_id_ = *register_preview_capability(*registry_, {PreviewCapabilityTarget::Directory{site_}});
    // The published name differs from the name on disk in case, so the tests can tell which of the
    // two a request has to match.
    file_id_ = *register_preview_capability(
        *registry_, {PreviewCapabilityTarget::File{site_ / "REPORT.PDF", "Report.pdf"}});
  }

  // Runs the handler to its end without a socket, so the id and path arrive exactly as written,
  // with no URL parsing in between.
  net::ServerResponse serve(const std::string& id, const std::string& path,
                            const std::string& method = "GET") {
    return async::block_on(rt_.executor(), serve_preview_resource(registry_, method, id, path));
  }

  // The loopback server on a port of its own; stopped at the end of the test.
  std::uint16_t start_loopback() {
    // Port 0 lets the system pick a free port, so parallel test runs do not collide.
    auto listener = net::TcpListener::bind(rt_.executor(), "127.0.0.1", 0, 128);
    EXPECT_TRUE(listener);
    // Read before the listener is moved into the server task below.
    const std::uint16_t port = listener->port();
    auto [stop, stopped] = async::make_oneshot<bool>();
    stop_.emplace(std::move(stop));
    server_ = async::spawn(rt_.executor(),
                           run_preview_resource_server(std::move(stopped), std::move(*listener), registry_));
    return port;
  }

  net::HttpResponse http(net::HttpRequest request) {
    net::HttpClientOptions options;
    // Requests must reach the loopback port directly, whatever proxy the environment sets.
    options.proxy = net::ProxyConfig::none();
    options.timeout = 30s;
    options.reuse_connections = false;
    auto answer = net::HttpClient(options).send(std::move(request));
    EXPECT_TRUE(answer) << answer.error().full_text();
    // A failed request has already been recorded above. The empty response lets the test go on
    // without reading a missing result.
    return answer ? std::move(*answer) : net::HttpResponse{};
  }

  void TearDown() override {
    // The sender exists only if start_loopback ran. Joining after the signal makes sure that the
    // server task has ended before the members it uses are destroyed.
    if (stop_) {
      stop_->send(true);
      (void)async::block_on(rt_.executor(), server_.join());
    }
  }

  // Members are destroyed in reverse order, so the runtime declared first outlives the task handle
  // and the stop sender. In the same way temp_ has to come before site_, whose initial value is
  // built from it.
  async::Runtime rt_{async::Runtime::Options{2, 2}};
  test::TempFolder temp_{"tarvo-preview-serve"};
  fs::path site_ = temp_.path() / "site";
  std::shared_ptr<PreviewCapabilityRegistry> registry_ = std::make_shared<PreviewCapabilityRegistry>();
  std::string folder_id_, file_id_;
  std::optional<async::OneshotSender<bool>> stop_;
  async::TaskHandle server_;
};

TEST_F(PreviewResourceServer, PathRulesOfBothCapabilityKinds) {
  struct Case {
    bool folder;
    std::string path;
    int status;
    std::string type = "";
  };
  // A folder token takes a relative path, with backslashes read as separators, and the file it
  // leads to has to stay inside the root after links are resolved. Climbing out, absolute, share
  // and drive forms, an empty path and a folder all give 404. A file token matches its published
  // name exactly: neither a leading "./" nor another letter case is accepted.
  const Case cases[] = {
      {true, "img/a.png", 200, "image/png"},
      {true, "img\\a.png", 200, "image/png"},
      {true, "./img/a.png", 200, "image/png"},
      {true, "page.html", 200, "text/html; charset=utf-8"},
      {true, "REPORT.PDF", 200, "application/pdf"},
      {true, "archive.tar.gz", 200, "application/octet-stream"},
      {true, "noext", 200, "application/octet-stream"},
      {true, "in.png", 200, "image/png"},  // a link that stays inside the root
      {true, "out.txt", 404},              // a link out of it
      {true, "../secret.txt", 404},
      {true, "img/../../secret.txt", 404},
      {true, "..\\secret.txt", 404},
      {true, "/etc/passwd", 404},
      {true, "\\\\server\\share\\x", 404},
      {true, "C:/x", 404},
      {true, "c:x", 404},
      {true, "", 404},
      {true, "folder", 404},
      {true, "missing.png", 404},
      {false, "Report.pdf", 200, "application/pdf"},
      {false, "./Report.pdf", 404},
      {false, "REPORT.pdf", 404},
      {false, "report.pdf", 404},
  };
  for (const auto& c : cases) {
    auto answer = serve(c.folder ? folder_id_ : file_id_, c.path);
    EXPECT_EQ(answer.status, c.status) << c.path;
    if (c.status == 200) {
      EXPECT_EQ(answer.headers.get("content-type").value_or(""), c.type) << c.path;
    } else {
      // A refusal has neither headers nor body, so the caller cannot tell a forbidden path from a
      // missing one.
      EXPECT_TRUE(answer.headers.empty()) << c.path;
      EXPECT_TRUE(answer.body.empty()) << c.path;
    }
  }
  EXPECT_EQ(serve("unknown-id", "img/a.png").status, 404);
}

TEST_F(PreviewResourceServer, AnswersCarryNoStoreCorsAndSandboxForPages) {
  auto page = serve(folder_id_, "page.html");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "<h1>page</h1>");
  EXPECT_EQ(page.headers.get("cache-control").value_or(""), "no-store");
  EXPECT_EQ(page.headers.get("access-control-allow-origin").value_or(""), "*");
  EXPECT_EQ(page.headers.get("x-content-type-options").value_or(""), "nosniff");
  EXPECT_EQ(page.headers.get("content-security-policy").value_or(""), "sandbox allow-scripts");
  auto image = serve(folder_id_, "img/a.png");
  // The sandbox policy goes with the HTML page and is left off the image.
  EXPECT_FALSE(image.headers.contains("content-security-policy"));
  // HEAD gives the status and type of the GET answer without its bytes.
  auto head = serve(folder_id_, "img/a.png", "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
  EXPECT_EQ(head.headers.get("content-type").value_or(""), "image/png");
}

TEST_F(PreviewResourceServer, ContentTypesByExtension) {
  // Extensions come without the dot and in any letter case. Unknown and empty ones fall back to
  // application/octet-stream, and a text type carries its charset.
  const std::pair<const char*, const char*> cases[] = {
      {"htm", "text/html; charset=utf-8"},
      {"CSS", "text/css; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"json", "application/json; charset=utf-8"},
      {"jpeg", "image/jpeg"},
      {"webp", "image/webp"},
      {"svg", "image/svg+xml"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"woff2", "font/woff2"},
      {"gz", "application/octet-stream"},
      {"", "application/octet-stream"},
  };
  for (const auto& [ext, type] : cases) EXPECT_EQ(preview_content_type(ext), type) << ext;
}

TEST_F(PreviewResourceServer, TheLeastRecentlyUsedCapabilityIsEvicted) {
  // folder_ and file_ are the two oldest; serving folder_ makes file_ the least recently used.
  std::vector<std::string> ids;
  // 254 more and the two from SetUp fill the registry to exactly 256, so nothing has been evicted
  // yet.
  for (int i = 0; i < 254; ++i)
    ids.push_back(*register_preview_capability(*registry_, {PreviewCapabilityTarget::Directory{site_}}));
  EXPECT_EQ(serve(folder_id_, "img/a.png").status, 200);
  ids.push_back(
      *register_preview_capability(*registry_, {PreviewCapabilityTarget::Directory{site_}}));  // the 257th
  EXPECT_EQ(registry_->size(), 256u);
  EXPECT_EQ(serve(file_id_, "Report.pdf").status, 404);
  EXPECT_EQ(serve(folder_id_, "img/a.png").status, 200);
  // Serving the first id moves it to the newest end and leaves ids[1] as the oldest, which is why
  // the next registration evicts ids[1] and not ids[0].
  EXPECT_EQ(serve(ids.front(), "img/a.png").status, 200);
  ids.push_back(*register_preview_capability(*registry_, {PreviewCapabilityTarget::Directory{site_}}));
  EXPECT_EQ(serve(ids[1], "img/a.png").status, 404);  // now the least recently used
}

TEST_F(PreviewResourceServer, LoopbackRouteOverHttp) {
  const std::uint16_t port = start_loopback();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  auto ok = http(net::HttpRequest::get(base + "/preview/" + folder_id_ + "/img/a.png"));
  EXPECT_EQ(ok.status(), 200);
  EXPECT_EQ(ok.body, "PNGDATA");
  EXPECT_EQ(ok.headers().get("access-control-allow-origin").value_or(""), "*");
  // %2E is a dot, so the name must be decoded before it is compared with the published one.
  auto encoded = http(net::HttpRequest::get(base + "/preview/" + file_id_ + "/Report%2Epdf"));
  EXPECT_EQ(encoded.status(), 200);
  auto head = http(net::HttpRequest::head(base + "/preview/" + file_id_ + "/Report.pdf"));
  EXPECT_EQ(head.status(), 200);
  EXPECT_EQ(head.headers().get("content-type").value_or(""), "application/pdf");
  EXPECT_TRUE(head.body.empty());

  auto unknown = http(net::HttpRequest::get(base + "/preview/nobody/img/a.png"));
  EXPECT_EQ(unknown.status(), 404);
  EXPECT_TRUE(unknown.body.empty());
  // An unknown token gets no cross-origin header either, unlike a served file.
  EXPECT_FALSE(unknown.headers().contains("access-control-allow-origin"));
  // The encoded form of "../secret.txt": decoding must not open a way past the check on parent
  // folders.
  auto escape = http(net::HttpRequest::get(base + "/preview/" + folder_id_ + "/%2E%2E/secret.txt"));
  EXPECT_EQ(escape.status(), 404);
  auto other_path = http(net::HttpRequest::get(base + "/elsewhere"));
  EXPECT_EQ(other_path.status(), 404);
  // The path itself would be served for GET, so the 405 is about the method alone, and the answer
  // names the allowed ones.
  auto post = http(net::HttpRequest::post(base + "/preview/" + folder_id_ + "/img/a.png"));
  EXPECT_EQ(post.status(), 405);
  EXPECT_TRUE(post.headers().contains("allow"));
}

}  // namespace
}  // namespace tarvo::documents
