#include "connector/im/shared/im_connector.h"

#include "common/async/channel.h"
#include "common/async/task.h"
#include "common/json.h"
#include "connector/im/shared/platform_descriptor.h"

namespace tarvo::connector::im::shared {

const char* im_platform_display_name(runtime::events::ImPlatform platform) {
  return im_platform_descriptor(platform).display_name;
}

ImConnectorCapabilities im_connector_capabilities(runtime::events::ImPlatform platform) {
  return im_platform_descriptor(platform).capabilities;
}

std::string ConnectorError::display() const {
  switch (kind) {
    case Kind::Transient:
      return "transient error: " + text;
    case Kind::AuthExpired:
      return "auth expired / kicked: " + text;
    case Kind::Fatal:
      return "fatal: " + text;
    case Kind::ShutdownRequested:
      return "shutdown requested";
    case Kind::NotSupported:
      return "not supported: " + text;
  }
  return text;
}

std::string ConnectorError::debug() const {
  switch (kind) {
    case Kind::Transient:
      return "Transient(" + json_quote(text) + ")";
    case Kind::AuthExpired:
      return "AuthExpired(" + json_quote(text) + ")";
    case Kind::Fatal:
      return "Fatal(" + json_quote(text) + ")";
    case Kind::ShutdownRequested:
      return "ShutdownRequested";
    case Kind::NotSupported:
      return "NotSupported(" + json_quote(text) + ")";
  }
  return {};
}

ImInboundStream::ImInboundStream(async::Receiver<ImInboundMessage> receiver)
    : receiver_(std::make_unique<async::Receiver<ImInboundMessage>>(std::move(receiver))) {}
ImInboundStream::ImInboundStream(ImInboundStream&&) noexcept = default;
ImInboundStream& ImInboundStream::operator=(ImInboundStream&&) noexcept = default;
ImInboundStream::~ImInboundStream() = default;

async::Task<std::optional<ImInboundMessage>> ImInboundStream::next() {
  co_return co_await receiver_->receive();
}

std::pair<async::Sender<ImInboundMessage>, ImInboundStream> make_inbound_stream() {
  auto [tx, rx] = async::make_unbounded_channel<ImInboundMessage>();
  return {std::move(tx), ImInboundStream(std::move(rx))};
}

async::Task<ConnectorResult<void>> ImConnector::stop() { co_return ConnectorResult<void>{}; }

async::Task<ConnectorResult<void>> ImConnector::send_with_commit(runtime::events::ImReplyTarget target,
                                                                 OutboundMessage message, SendCommit commit) {
  auto sent = co_await send(std::move(target), std::move(message));
  if (commit && (sent || sent.error().chat_told || sent.error().chat_refuses)) co_await commit();
  co_return sent;
}

async::Task<ConnectorResult<RegistrationStart>> ImConnector::begin_registration() {
  co_return tl::unexpected(ConnectorError::not_supported("begin_registration"));
}

async::Task<ConnectorResult<RegistrationStatus>> ImConnector::poll_registration(std::string device_code) {
  (void)device_code;
  co_return tl::unexpected(ConnectorError::not_supported("poll_registration"));
}

}  // namespace tarvo::connector::im::shared
