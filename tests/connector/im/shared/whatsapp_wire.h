#pragma once
// A WhatsApp connector on the stand-in client, connected to the loopback WhatsApp service over its TLS
// WebSocket, for the IM core's suites that drive the connector on the real wire.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/async/block_on.h"
#include "common/async/clock.h"
#include "common/async/runtime.h"
#include "common/async/task_handle.h"
#include "connector/im/whatsapp/connector.h"
#include "connector/im/whatsapp/proxy_transport.h"
#include "connector/im/whatsapp/wa_client_standin.h"
#include "net/proxy.h"
#include "support/im/wa_service_fixture.h"
#include "support/test_tls.h"

namespace tarvo::connector::im_test {

// A WhatsApp connector on the stand-in client, connected to the loopback service over its TLS WebSocket.
struct WhatsappOnTheWire {
  std::filesystem::path dir;
  test::TestCertificates certs;
  std::optional<test::WaServiceFixture> service;
  std::shared_ptr<connector::im::whatsapp::StandinWaClient> client;
  std::optional<async::TaskHandle> task;
  std::shared_ptr<connector::im::whatsapp::WhatsappConnector> connector;
  std::vector<std::string> reported;  // the channel's error reports
  std::shared_ptr<std::atomic<bool>> connected = std::make_shared<std::atomic<bool>>(false);

  static constexpr const char* kChat = "8613800000000@s.whatsapp.net";

  async::Runtime& runtime;

  // `clock` drives the connector's edit interval.
  explicit WhatsappOnTheWire(async::Runtime& rt, std::string name,
                             async::Clock& clock = async::system_clock())
      : runtime(rt) {
    dir = std::filesystem::temp_directory_path() / ("wa-answers-" + name + "-" + std::to_string(::getpid()));
    certs = test::make_test_certificates(dir);
    if (!certs.ok) return;
    service.emplace(certs, std::vector<test::WaServiceFixture::Script>{});
    connector::im::whatsapp::ProxyWsTransportOptions o;
    o.proxy = net::ProxyConfig::system_from({});
    std::ifstream in(certs.ca_cert);
    std::stringstream pem;
    pem << in.rdbuf();
    o.trust_anchors_pem = pem.str();
    auto store = connector::im::whatsapp::open_sqlite_store((dir / "session.db").string());
    if (!store) return;
    auto built = connector::im::whatsapp::StandinWaClient::builder()
                     .store(*store)
                     .transport_factory(std::make_shared<connector::im::whatsapp::ProxyWsTransportFactory>(
                         service->url(), o))
                     .event_handler([connected = connected](connector::im::whatsapp::WaEvent event) {
                       if (std::holds_alternative<connector::im::whatsapp::wa_event::Connected>(event))
                         connected->store(true);
                     })
                     .build();
    if (!built) return;
    client = *built;
    task = client->run(runtime.executor());
    connector = std::make_shared<connector::im::whatsapp::WhatsappConnector>(
        dir / "dl",
        [this](connector::im::shared::ChannelState, std::optional<std::string> error) {
          if (error) reported.push_back(*error);
        },
        clock);
    auto guard = connector->client->mutex.try_lock();
    connector->client->value = client;
  }
  ~WhatsappOnTheWire() {
    connector.reset();
    if (task) {
      task->abort();
      (void)async::block_on(runtime.executor(), task->join());
    }
    client.reset();
    service.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  // The commands (sends and edits) the service was given.
  std::size_t commands() const {
    std::size_t n = 0;
    for (const auto& frame : service->frames()) {
      auto json = nlohmann::json::parse(frame, nullptr, false);
      const std::string type = json.is_object() ? json.value("type", "") : "";
      n += type == "send" || type == "edit";
    }
    return n;
  }
};

}  // namespace tarvo::connector::im_test
