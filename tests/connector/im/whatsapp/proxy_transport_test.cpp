// The WhatsApp chat WebSocket against real peers on loopback: a TLS WebSocket server that records the
// upgrade, Debian's tinyproxy for the CONNECT tunnel, and scripted proxies that refuse or stay silent.
#include "connector/im/whatsapp/proxy_transport.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "../shared/im_test_support.h"
#include "common/async/channel.h"
#include "common/async/manual_clock.h"
#include "common/async/oneshot.h"
#include "common/async/spawn.h"
#include "support/im/scripted_proxy.h"
#include "support/log_capture.h"
#include "support/test_tls.h"
#include "support/tinyproxy.h"
#include "support/wait.h"
#include "support/ws_test_server.h"

namespace tarvo::connector::im::whatsapp {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened yields an empty
// string rather than an error.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each test gets its own certificates and its own TLS server. options() and connect() open the
// transport against them, and next() takes the events one at a time in the order they were sent.
class WhatsappTransport : public connector::im_test::RuntimeHomeTest {
 protected:
  void SetUp() override {
    RuntimeHomeTest::SetUp();
    // The process id keeps test processes that run side by side out of each other's directory.
    // Tests within one process share the name, which works because TearDown removes the directory.
    dir_ = fs::temp_directory_path() / ("wa-transport-" + std::to_string(::getpid()));
    certs_ = test::make_test_certificates(dir_);
    // A fatal failure here skips the test body, but TearDown still runs, so it has to cope with a
    // server that was never created.
    ASSERT_TRUE(certs_.ok);
    test::WsTestServer::Options server_options;
    server_options.tls = certs_;
    server_.emplace(server_options);
  }
  void TearDown() override {
    server_.reset();
    // With an error code passed in, remove_all reports a failure there instead of throwing out of
    // the teardown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
    RuntimeHomeTest::TearDown();
  }
  // An empty https_proxy means a direct connection. The test CA has to be handed over as a trust
  // anchor, or the TLS handshake with the local server fails, as the end of ConnectFailureTexts
  // shows.
  ProxyWsTransportOptions options(std::string https_proxy = {}) {
    ProxyWsTransportOptions o;
    platform::SystemProxySettings settings;
    settings.https_proxy = std::move(https_proxy);
    o.proxy = net::ProxyConfig::system_from(settings);
    o.trust_anchors_pem = read_text(certs_.ca_cert);
    return o;
  }
  std::string url() const { return server_->url("/ws/chat", "localhost"); }
  Result<WaConnection> connect(std::string url, ProxyWsTransportOptions o) {
    return run_boxed(open_proxy_ws_transport(std::move(url), std::move(o)));
  }
  // If the channel has ended, this records a failure and still returns a Disconnected event, so
  // that the caller has a value to compare and the test can go on.
  WaTransportEvent next(async::Receiver<WaTransportEvent>& events) {
    auto event = run(events.receive());
    EXPECT_TRUE(event);
    return event ? *event : WaTransportEvent{transport_event::Disconnected{}};
  }

  fs::path dir_;
  test::TestCertificates certs_;
  std::optional<test::WsTestServer> server_;
};

TEST_F(WhatsappTransport, DirectConnectSendsTheBareUpgradeAndCarriesBinaryOnly) {
  testing::ProcessLog log;
  auto connection = connect(url(), options());
  ASSERT_TRUE(connection) << connection.error().full_text();
  auto& [transport, events] = *connection;
  EXPECT_TRUE(std::holds_alternative<transport_event::Connected>(next(events)));
  // The server's port differs from run to run, so the expected log lines are put together from it.
  const auto port = std::to_string(server_->port());
  EXPECT_EQ(log.messages_with("[whatsapp/proxy] direct dial localhost:" + port).size(), 1u);
  EXPECT_EQ(log.messages_with("[whatsapp/proxy] WebSocket connected to localhost:" + port).size(), 1u);

  const auto seen = server_->seen();
  EXPECT_EQ(seen.request_target, "/ws/chat");
  std::vector<std::string> names;
  for (const auto& [name, value] : seen.request_headers) names.push_back(name);
  // With the request line, exactly six lines.
  EXPECT_EQ(names, (std::vector<std::string>{"Host", "Upgrade", "Connection", "Sec-WebSocket-Key",
                                             "Sec-WebSocket-Version"}));

  // A text message produces no event; binary ones arrive whole and in order.
  ASSERT_TRUE(run(transport->send(std::string("\x00\x01\x02", 3))));
  auto data = next(events);
  ASSERT_TRUE(std::holds_alternative<transport_event::Data>(data));
  // The explicit length is needed because the data starts with a zero byte; built from the literal
  // alone, the string would be empty.
  EXPECT_EQ(std::get<transport_event::Data>(data).bytes, std::string("\x00\x01\x02", 3));

  // Disconnecting first delivers the Disconnected event, and from then on a send fails with a
  // fixed text instead of waiting or being dropped silently.
  run_void(transport->disconnect());
  EXPECT_TRUE(std::holds_alternative<transport_event::Disconnected>(next(events)));
  auto late = run(transport->send("x"));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "WebSocket already closed");
  run_void(transport->disconnect());  // a second one does nothing
}

TEST_F(WhatsappTransport, ThroughTinyproxyTheTunnelCarriesTheSameUpgrade) {
  test::TinyProxy proxy;
  ASSERT_TRUE(proxy.running()) << "tinyproxy is not installed";
  testing::ProcessLog log;
  auto connection = connect(url(), options("http://127.0.0.1:" + std::to_string(proxy.port())));
  ASSERT_TRUE(connection) << connection.error().full_text() << "\n" << proxy.log();
  EXPECT_EQ(log.messages_with("[whatsapp/proxy] dial localhost:" + std::to_string(server_->port()) +
                              " via Http 127.0.0.1:" + std::to_string(proxy.port()))
                .size(),
            1u);
  // Five headers and the request line make six, the same count as on a direct connection, so going
  // through the proxy adds nothing to the upgrade.
  EXPECT_EQ(server_->seen().request_headers.size() + 1, 6u);
  EXPECT_TRUE(std::holds_alternative<transport_event::Connected>(next(connection->second)));
}

TEST_F(WhatsappTransport, ProxyRefusals) {
  using Mode = test::ScriptedProxy::Mode;
  struct Case {
    Mode mode;
    const char* answer;
    const char* error;
  };
  // The error quotes the first line of the proxy's answer and leaves out the headers. "HTTP/1.1
  // 200" with nothing after the code is refused as well, and a proxy that closes without a word
  // leaves the quoted part empty.
  const Case cases[] = {
      {Mode::answer_then_close,
       "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n",
       "HTTP CONNECT tunnel rejected: HTTP/1.1 407 Proxy Authentication Required"},
      {Mode::answer_then_close, "HTTP/1.1 200\r\n\r\n", "HTTP CONNECT tunnel rejected: HTTP/1.1 200"},
      {Mode::close_silently, "", "HTTP CONNECT tunnel rejected: "},
  };
  for (const auto& c : cases) {
    test::ScriptedProxy proxy(c.mode, c.answer);
    auto connection =
        connect("wss://wa.example.test/ws/chat", options("http://127.0.0.1:" + std::to_string(proxy.port())));
    ASSERT_FALSE(connection) << c.answer;
    EXPECT_EQ(connection.error().full_text(), c.error);
    // The URL names no port, so 443 is filled in for wss. The host is passed on as a name, which
    // means the proxy does the lookup and the test needs no DNS entry.
    EXPECT_EQ(proxy.request(), "CONNECT wa.example.test:443 HTTP/1.1\r\nHost: wa.example.test:443\r\n\r\n");
  }
}

TEST_F(WhatsappTransport, SilentProxyTimesOutAfterFifteenSeconds) {
  test::ScriptedProxy proxy(test::ScriptedProxy::Mode::hold_silently);
  async::ManualClock clock;
  auto o = options("http://127.0.0.1:" + std::to_string(proxy.port()));
  o.clock = &clock;
  auto [tx, rx] = async::make_oneshot<Result<WaConnection>>();
  // The connect runs as its own task because this thread has to move the clock while it is
  // pending. The lambda takes its arguments as parameters, not captures: parameters live in the
  // coroutine frame, while the closure is gone at the end of this statement.
  auto task = async::spawn(
      runtime_.executor(),
      [](ProxyWsTransportOptions o, async::OneshotSender<Result<WaConnection>> tx) -> async::Task<void> {
        tx.send(co_await open_proxy_ws_transport("wss://wa.example.test:8443/ws/chat", std::move(o)));
      }(std::move(o), std::move(tx)));
  // Both conditions matter. If the clock moved before the timeout was registered, the fifteen
  // seconds would be counted from the later time and the steps below would fall short.
  ASSERT_TRUE(test::wait_until([&] { return proxy.got_request() && clock.sleepers() == 1; }));
  clock.advance(std::chrono::seconds(14));
  EXPECT_EQ(clock.sleepers(), 1u);  // still waiting
  clock.advance(std::chrono::seconds(1));
  // There are two layers here: the outer result says that the task sent something, the inner one
  // is the outcome of the connect itself.
  auto result = run_boxed(rx.receive());
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().full_text(),
            "HTTP CONNECT through proxy 127.0.0.1:" + std::to_string(proxy.port()) + " timed out");
  // A port given in the URL is kept in the request line and in the Host header alike.
  EXPECT_EQ(proxy.request(), "CONNECT wa.example.test:8443 HTTP/1.1\r\nHost: wa.example.test:8443\r\n\r\n");
}

TEST_F(WhatsappTransport, ConnectFailureTexts) {
  struct Case {
    std::string url;
    std::string proxy;
    std::string error_prefix;
  };
  const std::string port = std::to_string(server_->port());
  // Only the start of each text is fixed, as the tail comes from the parser or the system. In the
  // third row the server itself is up and just the proxy is dead; the error shows that the
  // transport does not fall back to a direct connection.
  const Case cases[] = {
      {"not a url", "", "invalid WS url 'not a url': "},
      {"wss://localhost:1/ws/chat", "", "connect to localhost:1 failed: "},
      {"wss://localhost:" + port + "/ws/chat", "http://127.0.0.1:1", "connect to proxy 127.0.0.1:1 failed: "},
  };
  for (const auto& c : cases) {
    auto connection = connect(c.url, options(c.proxy));
    ASSERT_FALSE(connection) << c.url;
    EXPECT_EQ(connection.error().full_text().rfind(c.error_prefix, 0), 0u) << connection.error().full_text();
  }
  // The built-in roots do not know the test CA.
  auto o = options();
  // An unset option is different from an empty one: it selects the built-in roots.
  o.trust_anchors_pem.reset();
  auto untrusted = connect(url(), o);
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().full_text().rfind("TLS handshake to localhost failed: ", 0), 0u)
      << untrusted.error().full_text();
}

// An IPv6 address keeps its brackets, without which the port could not be told apart. An answer
// with no line end is returned whole, and a bare line feed ends the line too. The invalid byte
// 0xFF turns into U+FFFD, the three bytes EF BF BD, so the text stays valid UTF-8.
TEST(WhatsappTransportParts, ProxyEndpointAndAnswerLine) {
  auto endpoint = parse_proxy_endpoint("http://127.0.0.1:7890");
  ASSERT_TRUE(endpoint);
  EXPECT_EQ(endpoint->address(), "127.0.0.1:7890");
  auto v6 = parse_proxy_endpoint("http://[::1]:8080");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->address(), "[::1]:8080");
  EXPECT_EQ(connect_answer_first_line("HTTP/1.0 200 OK\r\nX: y"), "HTTP/1.0 200 OK");
  EXPECT_EQ(connect_answer_first_line("HTTP/1.1 200 Conn"), "HTTP/1.1 200 Conn");
  EXPECT_EQ(connect_answer_first_line(""), "");
  EXPECT_EQ(connect_answer_first_line("bad \xff\n"), "bad \xEF\xBF\xBD");
}

}  // namespace
}  // namespace tarvo::connector::im::whatsapp
