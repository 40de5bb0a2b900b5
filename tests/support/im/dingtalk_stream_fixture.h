#pragma once
// A loopback DingTalk stream-mode WebSocket (plain ws on 127.0.0.1, a port the system picks, its own
// thread): it accepts connections (recording the ticket of each), pushes the frames a test gives, counts
// the client's Pings, and records every text frame the client sends (its acknowledgements).
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace tarvo::test {

class DingtalkStreamFixture {
 public:
  DingtalkStreamFixture();
  ~DingtalkStreamFixture();
  DingtalkStreamFixture(const DingtalkStreamFixture&) = delete;
  DingtalkStreamFixture& operator=(const DingtalkStreamFixture&) = delete;

  std::string url() const;  // "ws://127.0.0.1:<port>/connect"

  // Sent on the latest connection.
  void push_text(std::string text);
  std::vector<std::string> received() const;  // the client's text frames, in order
  std::vector<std::string> targets() const;   // each connection's request target ("/connect?ticket=...")
  int pings() const;
  bool wait_for_received(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(60)) const;
  bool wait_for_connections(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(60)) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvo::test
