#pragma once
// The rest of an answer's body on its connection, read by whoever takes it (HttpStream's
// take_socket_body_async, ServerResponse::body_socket): a relay reads it straight into the buffer it
// writes from, on one thread, instead of taking it from the transfer copied and handed over in pieces.
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace tarvo::net {

// `before`, the body bytes already received, then exactly `remaining` more bytes on `fd`.
struct HttpSocketBody {
  HttpSocketBody() = default;
  HttpSocketBody(HttpSocketBody&& other) noexcept;
  HttpSocketBody& operator=(HttpSocketBody&& other) noexcept;
  ~HttpSocketBody();  // closes `fd` unless released
  // The descriptor, no longer closed by this.
  int release() { return std::exchange(fd, -1); }

  int fd = -1;  // a descriptor of the connection of the caller's own (close-on-exec)
  std::uint64_t remaining = 0;
  std::vector<std::string> before;
  // When set, asked before each buffer of the body goes out: false breaks the body off there (the account
  // that asked for it is no longer the one signed in, say), as a source that fails does.
  std::function<bool()> still_allowed;
};

}  // namespace tarvo::net
