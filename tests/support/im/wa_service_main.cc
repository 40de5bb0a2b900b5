// tarvo_test_wa_service: the loopback WhatsApp service fixture as a program of its own, for the browser tests
// that run the real server against it. It serves the stand-in client's framing on a loopback TLS WebSocket
// with the test CA's server certificate, prints {"url", "ca"} as one JSON line (the server is pointed at it
// with TARVO_WHATSAPP_BASE_URL and TARVO_WHATSAPP_CA_FILE), then reads commands, one a line, on standard
// input:
//   release   the held pairing goes on to pair success and connected
//   push F    sends the frame F (one JSON line, e.g. {"type":"message",...}) to the connected client
//   drop      shuts the connection being served down (the client reconnects and resumes its session)
//   status    prints {"connections", "qrCodes"}
//   frames    prints the client's frames so far, as a JSON array of texts
// With --hold every pairing waits after its QR code until "release". It ends when standard input closes.
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "support/im/wa_service_fixture.h"
#include "support/test_tls.h"

int main(int argc, char** argv) {
  using tarvo::test::WaServiceFixture;
  const bool hold = argc > 1 && std::string(argv[1]) == "--hold";
  tarvo::test::TestCertificates certs;
  certs.ca_cert = tarvo::test::trusted_test_ca();
  certs.dir = certs.ca_cert.parent_path();
  certs.server_cert = certs.dir / "server.pem";
  certs.server_key = certs.dir / "server.key";
  certs.ok = true;
  WaServiceFixture service(certs, {});
  if (hold) service.hold_pairing();
  std::cout << nlohmann::json{{"url", service.url()}, {"ca", certs.ca_cert.string()}}.dump() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "release") {
      service.release_pairing();
      std::cout << R"({"released":true})" << std::endl;
    } else if (line.rfind("push ", 0) == 0) {
      std::cout << nlohmann::json{{"pushed", service.push(line.substr(5))}}.dump() << std::endl;
    } else if (line == "drop") {
      service.drop_connection();
      std::cout << R"({"dropped":true})" << std::endl;
    } else if (line == "status") {
      std::cout
          << nlohmann::json{{"connections", service.connections()}, {"qrCodes", service.qr_codes()}}.dump()
          << std::endl;
    } else if (line == "frames") {
      std::cout << nlohmann::json(service.frames()).dump() << std::endl;
    } else if (!line.empty()) {
      std::cout << nlohmann::json{{"error", "unknown command: " + line}}.dump() << std::endl;
    }
  }
  return 0;
}
