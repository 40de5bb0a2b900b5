#pragma once
// UpdateFixture: the update service on loopback. It serves the stable and beta manifests at
// "/tarvo/update.json" and "/tarvo/beta/update.json" (any status and body a test sets) and packages under
// "/packages/<name>" with real Range support (206 with Content-Range for "bytes=N-"), plus faults a test
// scripts one request at a time: a body cut at 40 %, an error status, 200 instead of 206, a short body,
// a Content-Range that starts elsewhere. Generated packages are made on the fly, never held in memory.
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/http_test_server.h"

namespace tarvo::test {

class UpdateFixture {
 public:
  enum class Fault {
    cut_at_40_percent,     // the answer declares its whole length, then the connection ends at 40 %
    status_503,            // 503 Service Unavailable
    status_404,            // 404 Not Found
    status_416,            // 416 Range Not Satisfiable
    whole_instead_of_206,  // a Range request answered 200 with the whole body
    short_body,            // a chunked answer (no length) that ends cleanly at half the body
    wrong_content_range,   // a 206 whose Content-Range starts one byte later than asked
  };

  UpdateFixture();

  // "stable" or "beta": what its manifest address answers (404 until set).
  void set_manifest(const std::string& channel, int status, std::string body);
  // A manifest offering `version` for linux-x86_64 at `url`, signed with `signature`.
  static std::string manifest(std::string_view version, std::string_view url, std::string_view signature,
                              std::string_view notes = {});

  void set_package(const std::string& name, std::string bytes);
  // A package of `size` bytes whose byte i is generated_byte(i).
  void set_generated_package(const std::string& name, std::uint64_t size);
  static char generated_byte(std::uint64_t i) { return static_cast<char>((i * 131 + 7) % 251); }
  // Faults for the next requests of `name`, one each, in order; later requests are answered properly.
  void script_faults(const std::string& name, std::vector<Fault> faults);

  std::string package_url(std::string_view name) const;
  std::string base_url() const { return server_.url(""); }
  // The requests for package `name`, in order.
  std::vector<TestRequest> package_requests(std::string_view name) const;
  std::vector<TestRequest> requests() const { return server_.requests(); }
  HttpTestServer& server() { return server_; }

 private:
  struct Package {
    std::string bytes;
    std::uint64_t size = 0;
    bool generated = false;
    std::deque<Fault> faults;
  };
  void serve_package(const TestRequest& request, TestExchange& exchange);

  mutable std::mutex mutex_;
  std::map<std::string, Package> packages_;
  HttpTestServer server_;
};

}  // namespace tarvo::test
