#pragma once
// A connection read ahead into a queue of 16 by a task of its own, so that a session's loop can wait on
// its messages beside its other sources (the token, the heartbeat, its requests) and take them in its own
// order without losing one. The reader stops after the close message or the first error, or when the
// queue's receiver is gone. The Feishu stream and the WeCom bot client read their sockets this way.
//
//   WsReadAhead read_ahead(co_await boost::asio::this_coro::executor, ws);
//   ... read_ahead.messages().try_receive() ...
#include <utility>

#include "common/async/channel.h"
#include "common/async/task_fwd.h"
#include "common/async/task_handle.h"
#include "net/ws_client.h"

namespace tarvo::connector::im::shared {

class WsReadAhead {
 public:
  WsReadAhead(async::Executor executor, net::WsClient ws);
  // Aborts the connection and the reader: a session that ends, however it ends, leaves neither behind.
  ~WsReadAhead();
  WsReadAhead(const WsReadAhead&) = delete;
  WsReadAhead& operator=(const WsReadAhead&) = delete;

  async::Receiver<net::WsResult<net::WsMessage>>& messages() { return messages_; }

 private:
  using Message = net::WsResult<net::WsMessage>;
  WsReadAhead(async::Executor executor, net::WsClient ws,
              std::pair<async::Sender<Message>, async::Receiver<Message>> queue);

  net::WsClient ws_;
  async::Receiver<Message> messages_;
  async::TaskHandle reader_;
};

}  // namespace tarvo::connector::im::shared
