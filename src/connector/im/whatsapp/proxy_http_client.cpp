#include "connector/im/whatsapp/proxy_http_client.h"

#include "common/async/task.h"
#include "net/http_client_async.h"

namespace tarvo::connector::im::whatsapp {

async::Task<Result<WaHttpResponse>> ProxyHttpClient::request(WaHttpRequest request) {
  co_return co_await execute_http_request(client_, std::move(request));
}

Result<void> ProxyHttpClient::streaming_request(WaHttpRequest request) {
  return execute_http_streaming(std::move(request));
}

async::Task<Result<WaHttpResponse>> execute_http_request(net::HttpClient client, WaHttpRequest request) {
  std::string method = request.method;
  for (auto& c : method) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  net::HttpRequest http;
  if (method == "GET") {
    http = net::HttpRequest::get(request.url);
  } else if (method == "POST") {
    http = net::HttpRequest::post(request.url);
  } else {
    co_return tl::unexpected(Error("unsupported method: " + method));
  }
  for (auto& [name, value] : request.headers) http.headers.add(name, value);
  if (request.body) http.body = net::BytesBody{std::move(*request.body), {}};
  auto stream = co_await net::async_open_stream(std::move(client), std::move(http));
  if (!stream)
    co_return tl::unexpected(
        Error("HTTP request to " + request.url + " failed: " + stream.error().full_text()));
  WaHttpResponse response;
  response.status = static_cast<std::uint16_t>(stream->status());
  while (true) {
    auto chunk = co_await net::async_next_chunk(*stream);
    if (!chunk) co_return tl::unexpected(Error("read response body failed: " + chunk.error().full_text()));
    if (!*chunk) break;
    response.body += **chunk;
  }
  co_return response;
}

Result<void> execute_http_streaming(WaHttpRequest request) {
  (void)request;
  return tl::unexpected(Error("Streaming not supported by this HTTP client"));
}

}  // namespace tarvo::connector::im::whatsapp
