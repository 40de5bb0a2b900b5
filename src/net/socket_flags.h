#pragma once
// Sockets of this program never reach a child process: every listening and connecting socket is opened
// close-on-exec (an inherited listener would keep its port taken by an orphaned command after a crash).
// Asio opens its sockets without the flag, so ours are opened here and handed to it.
#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/socket_base.hpp>
#include <boost/system/error_code.hpp>

namespace tarvo::net {

// Marks a descriptor close-on-exec (for one that the library opened itself, an accepted connection).
inline void set_close_on_exec(int fd) {
  if (fd < 0) return;
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0 && !(flags & FD_CLOEXEC)) (void)::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// Opens `socket` (an Asio socket or acceptor, closed) for `protocol` with a close-on-exec descriptor.
template <typename Socket, typename Protocol>
void open_close_on_exec(Socket& socket, const Protocol& protocol, boost::system::error_code& ec) {
  const int fd = ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol());
  if (fd < 0) {
    ec = boost::system::error_code(errno, boost::system::system_category());
    return;
  }
  socket.assign(protocol, fd, ec);
  if (ec) ::close(fd);
}

}  // namespace tarvo::net
