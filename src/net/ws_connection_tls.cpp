// The WebSocket connection over TLS (see net/ws_connection.h).
#include "net/ws_connection.h"

namespace tarvo::net {

std::shared_ptr<WsConnection> make_tls_ws_connection(Strand strand, WsConnectOptions options,
                                                     std::shared_ptr<ssl::context> ctx) {
  return std::make_shared<WsConnectionT<beast::ssl_stream<beast::tcp_stream>>>(
      std::move(strand), std::move(options), std::move(ctx));
}

}  // namespace tarvo::net
