/*
 * Checks how the web server delivers the built front end: content types, the fallback to the entry
 * document, refusal of paths that leave the web root, response headers and precompressed siblings.
 * Pure functions are called directly, while the fixture starts a real server over a temporary tree
 * and reads its raw answers, so header order and the bytes after the head can be compared. The
 * last two tests cover the server without a web root and the origin rule of the health route.
 */
#include "web_api/http/static_files.h"

#include <gtest/gtest.h>

#include "web_api/http/host_event_broadcast.h"
#include "web_api/web_server_fixture.h"

namespace tarvo::web_api {
namespace {

namespace fs = std::filesystem;
using test::raw_status;
using test::TestServerOptions;
using test::TestWebServer;

TEST(StaticFrontEnd, ContentTypeByExactExtension) {
  // The last extension decides, compared by exact case: "a.js.map" is typed as JSON and "app.JS"
  // falls to the generic type. A name such as ".html" counts as having no extension, and an
  // extension that is not valid UTF-8 must fall to the generic type too.
  const std::pair<const char*, const char*> table[] = {
      {"a.js", "text/javascript; charset=utf-8"},   {"a.mjs", "text/javascript; charset=utf-8"},
      {"a.css", "text/css; charset=utf-8"},         {"a.html", "text/html; charset=utf-8"},
      {"a.json", "application/json; charset=utf-8"}, {"a.js.map", "application/json; charset=utf-8"},
      {"a.svg", "image/svg+xml"},                   {"a.png", "image/png"},
      {"a.jpg", "image/jpeg"},                      {"a.jpeg", "image/jpeg"},
      {"a.gif", "image/gif"},                       {"a.webp", "image/webp"},
      {"a.ico", "image/x-icon"},                    {"a.woff", "font/woff"},
      {"a.woff2", "font/woff2"},                    {"a.wasm", "application/wasm"},
      {"app.JS", "application/octet-stream"},       {"a.htm", "application/octet-stream"},
      {"README", "application/octet-stream"},       {".html", "application/octet-stream"},
      {"a.\xff", "application/octet-stream"},
  };
  for (const auto& [file, type] : table) EXPECT_EQ(web_content_type(file), type) << file;
}

// Builds a web root with a neighbouring file outside it, then starts the server on that root.
// Members are destroyed in reverse order, so the server is gone before the temporary directory is
// removed.
class StaticFrontEndServer : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::write_text_file(root_.path() / "web" / "index.html", "<main>");
    testing::write_text_file(root_.path() / "web" / "assets" / "app.js", "js");
    testing::write_text_file(root_.path() / "web" / "logo.png", "png");
    testing::write_text_file(root_.path() / "web" / "app.JS", "upper");
    testing::write_text_file(root_.path() / "secret.txt", "secret");
    // The two links form a pair: the first stays inside the root and must be served, the second
    // points at the file outside and must answer 404.
    fs::create_symlink(root_.path() / "web" / "assets" / "app.js", root_.path() / "web" / "linked.js");
    fs::create_symlink(root_.path() / "secret.txt", root_.path() / "web" / "escape.txt");
    TestServerOptions options;
    options.web_root = root_.path() / "web";
    server_.emplace(options);
  }
  testing::TempDir root_;
  std::optional<TestWebServer> server_;
};

TEST_F(StaticFrontEndServer, ServesFilesTheFallbackAndRefusesEverythingElse) {
  struct Case {
    const char* path;
    int status;
    const char* body;
    const char* type;
    bool no_cache;
  };
  // A page path such as "/settings/profile" names no file and gets the entry document, which lets
  // the front end do its own routing. A missing script gets 404, since markup in its place would
  // be read as code, and so does an unknown path under "/api/". Encoded slashes, dot-dot segments,
  // backslashes, drive letters and NUL are refused and do not fall back.
  const Case cases[] = {
      {"/", 200, "<main>", "text/html; charset=utf-8", true},
      {"/index.html", 200, "<main>", "text/html; charset=utf-8", true},
      {"/settings/profile", 200, "<main>", "text/html; charset=utf-8", true},
      {"/./settings", 200, "<main>", "text/html; charset=utf-8", true},
      {"/assets/app.js", 200, "js", "text/javascript; charset=utf-8", false},
      {"/logo.png", 200, "png", "image/png", false},
      {"/app.JS", 200, "upper", "application/octet-stream", false},
      {"/linked.js", 200, "js", "text/javascript; charset=utf-8", false},
      {"/assets/missing.js", 404, "", nullptr, false},
      {"/api/anything", 404, "", nullptr, false},
      {"/..%2Fsecret.txt", 404, "", nullptr, false},
      {"/a/../secret.txt", 404, "", nullptr, false},
      {"/%5Cx", 404, "", nullptr, false},
      {"/a\\b", 404, "", nullptr, false},
      {"/C:/x", 404, "", nullptr, false},
      {"/escape.txt", 404, "", nullptr, false},
      {"/index.html%00.png", 404, "", nullptr, false},
      // A doubled slash names a path inside the root, which falls back to the entry document.
      {"//etc/passwd", 200, "<main>", "text/html; charset=utf-8", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto answer = server_->raw_get(c.path);
    ASSERT_EQ(raw_status(answer), c.status) << answer;
    // The blank line ends the head; the body starts four characters after its position.
    auto split = answer.find("\r\n\r\n");
    EXPECT_EQ(answer.substr(split + 4), c.body);
    auto head = answer.substr(0, split);
    if (c.type) { EXPECT_NE(head.find(std::string("content-type: ") + c.type), std::string::npos) << head; }
    // Checked in both directions: the entry document must carry no-cache, and the other answers
    // must not.
    EXPECT_EQ(head.find("cache-control: no-cache") != std::string::npos, c.no_cache) << head;
    if (c.status == 404) { EXPECT_EQ(head.find("content-type"), std::string::npos); }
  }
}

TEST_F(StaticFrontEndServer, SecurityHeadersComeInTheirOrder) {
  auto answer = server_->raw_get("/index.html");
  // The five headers are searched as one string, so they must stand next to each other in exactly
  // this order; another header placed between them fails the test.
  const std::string expected = "content-type: text/html; charset=utf-8\r\nx-content-type-options: nosniff\r\n"
                               "referrer-policy: no-referrer\r\ncontent-security-policy: " +
                               std::string(kContentSecurityPolicy) + "\r\ncache-control: no-cache\r\n";
  EXPECT_NE(answer.find(expected), std::string::npos) << answer;
}

TEST_F(StaticFrontEndServer, UndecodablePathIsRefusedByThePathReader) {
  // %FF decodes to a byte that cannot occur in UTF-8. The request ends with 400 and a plain text
  // message, not with the 404 that a missing script gets.
  auto answer = server_->raw_get("/%FF.js");
  EXPECT_EQ(raw_status(answer), 400);
  EXPECT_TRUE(answer.ends_with("Invalid URL: Invalid UTF-8 in `path`")) << answer;
  EXPECT_NE(answer.find("text/plain; charset=utf-8"), std::string::npos);
}

TEST_F(StaticFrontEndServer, HeadAnswersWithoutTheBody) {
  auto answer = server_->raw("HEAD /assets/app.js HTTP/1.1\r\nHost: " + server_->host() + "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(raw_status(answer), 200);
  EXPECT_TRUE(answer.ends_with("\r\n\r\n")) << answer;
  // The length is that of the body a GET would return, the two bytes of "js", although the answer
  // ends right after the blank line.
  EXPECT_NE(answer.find("Content-Length: 2"), std::string::npos);
}

TEST(StaticFrontEnd, GzipIsAcceptedByWeightAndWildcard) {
  // The question is whether gzip is acceptable, not whether it is preferred: a weight of 0.001 is
  // enough, and "identity;q=1, *;q=0.1" is accepted through the wildcard. An explicit gzip entry
  // beats the wildcard, so "*, gzip;q=0" refuses. Names ignore case, and x-gzip counts as gzip.
  const std::pair<const char*, bool> table[] = {
      {"", false},
      {"gzip", true},
      {"GZip", true},
      {"x-gzip", true},
      {"deflate, br", false},
      {"br, gzip;q=0.5", true},
      {"gzip;q=0", false},
      {"gzip; q=0.000", false},
      {"gzip;q=0.001", true},
      {"*", true},
      {"*;q=0", false},
      {"*, gzip;q=0", false},
      {"identity;q=1, *;q=0.1", true},
      {" gzip ,", true},
  };
  for (const auto& [value, accepted] : table) EXPECT_EQ(accepts_gzip(value), accepted) << '"' << value << '"';
}

TEST_F(StaticFrontEndServer, CompressedSiblingIsSentWhereGzipIsAccepted) {
  testing::write_text_file(root_.path() / "web" / "assets" / "app.js.gz", "GZ-of-js");
  testing::write_text_file(root_.path() / "web" / "index.html.gz", "GZ-of-html");
  // A sibling that leads out of the root is not served.
  testing::write_text_file(root_.path() / "outside.gz", "outside");
  // The fixture's server is already running when these files appear, so siblings have to be found
  // at request time.
  fs::create_symlink(root_.path() / "outside.gz", root_.path() / "web" / "logo.png.gz");
  struct Case {
    const char* path;
    const char* accept;
    const char* body;
    bool encoded;
    bool vary;
  };
  // Vary depends on whether a usable sibling exists, not on what was sent: a cache holding the
  // plain app.js must know that another client could get the compressed one. The logo's sibling
  // leads outside the root and counts as absent, hence no Vary. For "/linked.js" the sibling is
  // the one beside the link's target, since no linked.js.gz exists.
  const Case cases[] = {
      {"/assets/app.js", "gzip, deflate", "GZ-of-js", true, true},
      {"/assets/app.js", "deflate", "js", false, true},
      {"/assets/app.js", nullptr, "js", false, true},
      {"/assets/app.js", "gzip;q=0", "js", false, true},
      {"/", "gzip", "GZ-of-html", true, true},
      {"/settings/profile", "gzip", "GZ-of-html", true, true},
      {"/logo.png", "gzip", "png", false, false},
      {"/linked.js", "gzip", "GZ-of-js", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + (c.accept ? c.accept : "(none)"));
    std::string request = "GET " + std::string(c.path) + " HTTP/1.1\r\nHost: " + server_->host() + "\r\n";
    // A null accept value sends no Accept-Encoding header, which must select the plain file.
    if (c.accept) request += std::string("Accept-Encoding: ") + c.accept + "\r\n";
    auto answer = server_->raw(request + "Connection: close\r\n\r\n");
    ASSERT_EQ(raw_status(answer), 200) << answer;
    auto split = answer.find("\r\n\r\n");
    EXPECT_EQ(answer.substr(split + 4), c.body);
    auto head = answer.substr(0, split);
    EXPECT_EQ(head.find("content-encoding: gzip") != std::string::npos, c.encoded) << head;
    EXPECT_EQ(head.find("vary: accept-encoding") != std::string::npos, c.vary) << head;
  }
}

TEST(StaticFrontEnd, WithoutAWebRootOnlyTheApiAnswers) {
  TestWebServer server;
  // Here even page paths answer 404, because there is no entry document to fall back to.
  for (const char* path : {"/", "/index.html", "/settings"}) EXPECT_EQ(raw_status(server.raw_get(path)), 404) << path;
  auto health = server.get("/api/health");
  EXPECT_EQ(health.status(), 200);
  EXPECT_EQ(health.body, R"({"status":"ok","transport":"http","version":")" + std::string(app_version()) + R"("})");
  EXPECT_EQ(health.headers().get("content-type"), "application/json");
  EXPECT_EQ(health.headers().get("vary"), "Origin");
  EXPECT_FALSE(health.headers().contains("access-control-allow-origin"));
}

TEST(StaticFrontEnd, HealthTrustsTheLiveRemoteOriginWithoutCors) {
  WebServerConfig config;
  config.web_origin = "http://127.0.0.1:5173";
  config.bound_addr = "127.0.0.1:41000";
  auto [tx, rx] = make_host_event_broadcast();
  WebServerState state(config, std::nullopt, nullptr, tx);
  // The live remote origin is set on the state, while the configuration above names just the local
  // web origin. The health route must therefore consult the state when it judges the Origin
  // header.
  state.remote_access = RemoteAccessState{"https://live.example", "live.example", "t", false};
  net::HttpHeaders h;
  h.add("Origin", "https://live.example");
  auto r = get_health(state, h);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.get("vary"), "Origin");
  // The live origin is admitted with 200 but gets no allow-origin header, whereas an unknown
  // origin is turned away with 403.
  EXPECT_FALSE(r.headers.contains("access-control-allow-origin"));
  net::HttpHeaders evil;
  evil.add("Origin", "https://evil.example");
  EXPECT_EQ(get_health(state, evil).status, 403);
}

}  // namespace
}  // namespace tarvo::web_api
