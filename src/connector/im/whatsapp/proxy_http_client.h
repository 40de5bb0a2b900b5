#pragma once
// The WhatsApp client's HTTP requests (media downloads and uploads) on the IM HTTP client, so they follow
// the system proxy taken when the channel started. Only GET and POST are served; every answer status is
// handed back, judging it is the client's business.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "common/async/task_fwd.h"
#include "common/result.h"
#include "net/http_client.h"

namespace tarvo::connector::im::whatsapp {

struct WaHttpRequest {
  std::string url;
  std::string method;
  std::map<std::string, std::string> headers;
  std::optional<std::string> body;
};
struct WaHttpResponse {
  std::uint16_t status = 0;
  std::string body;
};

// The HTTP side the WhatsApp client is given.
class WaHttpClient {
 public:
  virtual ~WaHttpClient() = default;
  virtual async::Task<Result<WaHttpResponse>> request(WaHttpRequest request) = 0;
  virtual Result<void> streaming_request(WaHttpRequest request) = 0;
};

class ProxyHttpClient final : public WaHttpClient {
 public:
  explicit ProxyHttpClient(net::HttpClient client) : client_(std::move(client)) {}
  async::Task<Result<WaHttpResponse>> request(WaHttpRequest request) override;
  Result<void> streaming_request(WaHttpRequest request) override;

 private:
  net::HttpClient client_;
};

async::Task<Result<WaHttpResponse>> execute_http_request(net::HttpClient client, WaHttpRequest request);
Result<void> execute_http_streaming(WaHttpRequest request);

}  // namespace tarvo::connector::im::whatsapp
