/*
 * Moves messages from the socket into a bounded channel in a task of its own, while the owner
 * takes them from the receiving end.
 */
#include "connector/im/shared/ws_read_ahead.h"

#include <utility>

#include "common/async/spawn.h"
#include "common/async/task.h"

namespace tarvo::connector::im::shared {

namespace {

constexpr std::size_t kReadAheadMessages = 16;

async::Task<void> pump_reader(net::WsClient ws, async::Sender<net::WsResult<net::WsMessage>> out) {
  for (;;) {
    auto message = co_await ws.read();
    bool last = !message || message->kind == net::WsMessageKind::close;
    // The close message or error is sent on before the task ends, so the consumer learns why the
    // stream stopped.
    if (!co_await out.send(std::move(message)) || last) co_return;
  }
}

}  // namespace

WsReadAhead::WsReadAhead(async::Executor executor, net::WsClient ws)
    : WsReadAhead(std::move(executor), std::move(ws), async::make_channel<Message>(kReadAheadMessages)) {}

// Takes the channel as a pair because its ends part here: the receiver becomes a member and the
// sender goes to the reader task.
WsReadAhead::WsReadAhead(async::Executor executor, net::WsClient ws,
                         std::pair<async::Sender<Message>, async::Receiver<Message>> queue)
    : ws_(std::move(ws)),
      messages_(std::move(queue.second)),
      reader_(async::spawn(std::move(executor), pump_reader(ws_, std::move(queue.first)))) {}

WsReadAhead::~WsReadAhead() {
  ws_.abort();
  reader_.abort();
}

}  // namespace tarvo::connector::im::shared
