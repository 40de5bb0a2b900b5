// The WebSocket connection over a plain TCP stream (see net/ws_connection.h).
#include "net/ws_connection.h"

namespace tarvo::net {

std::shared_ptr<WsConnection> make_plain_ws_connection(Strand strand, WsConnectOptions options) {
  return std::make_shared<WsConnectionT<beast::tcp_stream>>(std::move(strand), std::move(options), nullptr);
}

}  // namespace tarvo::net
