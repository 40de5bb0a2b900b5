#include "connector/im/dingtalk/stream_client.h"

#include <algorithm>
#include <utility>

#include "common/async/task.h"
#include "connector/im/dingtalk/stream.h"
#include "logging.h"
#include "net/http_client_async.h"

namespace tarvo::connector::im::dingtalk {

namespace {
constexpr const char* kTarget = "app_lib::connector::im::dingtalk::stream";
}

StreamFrameAction handle_stream_frame_text(std::string_view text, std::string_view robot_code) {
  StreamFrameAction action;
  auto frame = read_stream_frame(text);
  if (!frame) return action;
  switch (stream_frame_kind(*frame)) {
    case StreamFrameKind::Ping:
      action.ack = write_stream_ack(*frame);
      break;
    case StreamFrameKind::Disconnect:
      action.disconnect = true;
      break;
    case StreamFrameKind::Event:
    case StreamFrameKind::Callback:
      action.ack = write_stream_ack(*frame);
      if (frame->data) action.outcome = parse_dingtalk_bot_message(robot_code, *frame->data);
      break;
    case StreamFrameKind::Registered:
      TLOG_INFO(kTarget, "[dingtalk-stream] REGISTERED — subscriptions active");
      break;
    case StreamFrameKind::Connected:
      TLOG_INFO(kTarget, "[dingtalk-stream] CONNECTED ack received");
      break;
    case StreamFrameKind::Unused:
      break;
  }
  return action;
}

std::uint64_t next_stream_delay(std::uint64_t delay) { return std::min(delay * 2, kStreamMaxDelaySeconds); }

bool is_credentials_refusal(const Error& error) {
  return error.message().find("401") != std::string::npos ||
         error.message().find("Unauthorized") != std::string::npos;
}

async::Task<void> post_session_webhook_text(std::string session_webhook, std::string text) {
  auto request = net::HttpRequest::post(std::move(session_webhook));
  request.json(write_session_webhook_text(text));
  net::HttpClient http;
  auto answer = co_await net::async_send(http, std::move(request));
  if (answer)
    TLOG_INFO(kTarget, "[dingtalk-stream] sessionWebhook auto-reply status={}", answer->status_text());
  else
    TLOG_WARN(kTarget, "[dingtalk-stream] sessionWebhook auto-reply failed: {}", answer.error().full_text());
}

}  // namespace tarvo::connector::im::dingtalk
