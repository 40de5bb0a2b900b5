/*
 * Asks the platform by HTTP POST where the long connection should connect, and reads the JSON
 * records its answer is made of. The answer passes a fixed series of checks: transport, HTTP
 * status, body syntax, the body's own code, then the presence of data. The first check that fails
 * ends the request with its own error text, so a returned endpoint has passed them all.
 */
#include "connector/im/feishu/endpoint.h"

#include <nlohmann/json.hpp>

#include "common/async/task.h"
#include "common/json_record.h"
#include "net/http_client_async.h"
#include "net/http_status.h"

namespace tarvo::connector::im::feishu {

namespace {

struct EndpointResp {
  // Zero is success; the request below turns any other value into an error.
  std::int64_t code = 0;
  std::optional<std::string> msg;
  std::optional<WsData> data;

  static auto json_record() {
    using tarvo::field;
    return tarvo::record("Resp", field("code", &EndpointResp::code), field("msg", &EndpointResp::msg),
                         field("data", &EndpointResp::data));
  }
};

}  // namespace

Result<std::optional<WsData>> read_ws_data(std::string_view text) {
  return from_json_text<std::optional<WsData>>(text);
}

Result<std::optional<WsClientConfig>> read_ws_client_config(std::string_view text) {
  return from_json_text<std::optional<WsClientConfig>>(text);
}

async::Task<Result<FeishuWsEndpoint>> request_feishu_ws_endpoint(std::string api_base, std::string app_id,
                                                                 std::string app_secret) {
  net::HttpClient client;  // a fresh one per attempt
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["AppID"] = app_id;
  body["AppSecret"] = app_secret;
  auto request = net::HttpRequest::post(api_base + "/callback/ws/endpoint");
  request.header("locale", "zh");
  request.header("User-Agent", kFeishuWsUserAgent);
  // With the replace handler, bytes that are not valid UTF-8 become U+FFFD; the default handler
  // would throw out of dump.
  request.json(body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  auto response = co_await net::async_send(client, std::move(request));
  if (!response) co_return fail(Error("post feishu ws endpoint", response.error()));
  const std::string& text = response->body;
  int status = response->head.status;
  if (status < 200 || status > 299)
    co_return fail("feishu ws endpoint http: " + net::status_text(status) + " " + text);
  auto parsed = from_json_text<EndpointResp>(text);
  if (!parsed) co_return fail(Error("parse feishu ws endpoint body: " + text, parsed.error()));
  // A refusal can arrive with HTTP 200, so the status check above does not cover it.
  if (parsed->code != 0) co_return fail("feishu ws endpoint errcode=" + std::to_string(parsed->code));
  if (!parsed->data) co_return fail("feishu ws endpoint missing data");
  FeishuWsEndpoint out;
  out.url = std::move(parsed->data->URL);
  // The 120 applies when the whole ClientConfig is absent; one that is present is copied as it
  // came, whatever its PingInterval.
  if (parsed->data->ClientConfig)
    out.config = *parsed->data->ClientConfig;
  else
    out.config.PingInterval = 120;
  co_return out;
}

}  // namespace tarvo::connector::im::feishu
