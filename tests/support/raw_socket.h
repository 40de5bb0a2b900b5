#pragma once
// A client on a raw loopback socket, for tests that must send what a well-behaved client never would: a
// head a byte at a time, nothing at all, an oversized head, a WebSocket frame larger than the server takes;
// or that must stop reading on a connection whose buffers cannot hide it (a small receive buffer).
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace tarvo::test {

class RawSocket {
 public:
  // Connects to 127.0.0.1:`port`; connected() tells whether it worked. A `receive_buffer` above zero fixes
  // the socket's receive buffer (SO_RCVBUF, set before connecting so that the window stays that small)
  // instead of letting the system grow it to megabytes.
  explicit RawSocket(std::uint16_t port, int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ >= 0 && receive_buffer > 0)
      (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  RawSocket(RawSocket&& other) noexcept : fd_(other.fd_), pending_(std::move(other.pending_)) { other.fd_ = -1; }
  RawSocket& operator=(RawSocket&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = other.fd_;
      other.fd_ = -1;
      pending_ = std::move(other.pending_);
    }
    return *this;
  }
  ~RawSocket() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool connected() const { return fd_ >= 0; }
  // Ends the connection now (the destructor would at the end of the scope).
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd() const { return fd_; }

  // Writes all of `bytes`; false once the peer is gone.
  bool send(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      auto n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Whatever arrives within `limit` of waiting (each wait restarts it); returns at the peer's close.
  std::string read_until_closed(std::chrono::milliseconds limit) {
    std::string out;
    while (auto chunk = read_some(limit)) {
      if (chunk->empty()) break;
      out += *chunk;
    }
    return out;
  }

  // An HTTP head up to its blank line (what follows it stays for read_frame), none when the peer closed or
  // nothing came within `limit` of waiting.
  std::optional<std::string> read_head(std::chrono::milliseconds limit) {
    for (;;) {
      if (auto end = pending_.find("\r\n\r\n"); end != std::string::npos) {
        std::string head = pending_.substr(0, end + 4);
        pending_.erase(0, end + 4);
        return head;
      }
      auto chunk = read_some(limit);
      if (!chunk || chunk->empty()) return std::nullopt;
      pending_ += *chunk;
    }
  }

  struct Frame {
    std::uint8_t opcode = 0;  // 0x1 text, 0x2 binary, 0x8 close, ...
    std::string payload;
  };
  // The next whole server message (unmasked frames, fragments joined), none when the peer closed or nothing came within `limit`.
  std::optional<Frame> read_frame(std::chrono::milliseconds limit);

  // One read: the bytes, an empty text when the peer closed (or reset), none when nothing came within
  // `limit`.
  std::optional<std::string> read_some(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    char buf[16384];
    auto n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return std::string();
    return std::string(buf, static_cast<std::size_t>(n));
  }

  // Whether the peer has closed the connection, waiting at most `limit`. Data that arrives first is read.
  bool closed_within(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      auto chunk = read_some(std::max(left, std::chrono::milliseconds(1)));
      if (chunk && chunk->empty()) return true;
    }
    return false;
  }

 private:
  int fd_ = -1;
  std::string pending_;  // read beyond the head or frame handed out
};

// A WebSocket upgrade request for `path` on `host`.
inline std::string websocket_upgrade_request(const std::string& path, const std::string& host) {
  return "GET " + path + " HTTP/1.1\r\nHost: " + host +
         "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
}

// The head of one masked client frame (FIN set) of `opcode` announcing `length` payload bytes, with the
// all-zero mask, so the payload goes unchanged after it.
inline std::string websocket_frame_head(std::uint8_t opcode, std::uint64_t length) {
  std::string head;
  head += static_cast<char>(0x80 | opcode);
  if (length < 126) {
    head += static_cast<char>(0x80 | length);
  } else if (length <= 0xFFFF) {
    head += static_cast<char>(0x80 | 126);
    head += static_cast<char>(length >> 8);
    head += static_cast<char>(length & 0xFF);
  } else {
    head += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) head += static_cast<char>((length >> shift) & 0xFF);
  }
  head += std::string(4, '\0');
  return head;
}

struct FrameHead {
  bool fin = true;
  std::uint8_t opcode = 0;
  std::size_t head = 0;  // bytes before the payload
  std::uint64_t length = 0;
};

// The head of the unmasked server frame at `at` of `bytes`, none while it is incomplete (or announces a
// 64-bit length, which servers here never send).
inline std::optional<FrameHead> websocket_frame_at(const std::string& bytes, std::size_t at) {
  if (at + 2 > bytes.size()) return std::nullopt;
  FrameHead f;
  f.fin = (static_cast<std::uint8_t>(bytes[at]) & 0x80) != 0;
  f.opcode = static_cast<std::uint8_t>(bytes[at]) & 0x0F;
  f.length = static_cast<std::uint8_t>(bytes[at + 1]) & 0x7F;
  f.head = 2;
  if (f.length == 126) {
    if (at + 4 > bytes.size()) return std::nullopt;
    f.length = (static_cast<std::uint8_t>(bytes[at + 2]) << 8) | static_cast<std::uint8_t>(bytes[at + 3]);
    f.head = 4;
  } else if (f.length == 127) {
    return std::nullopt;
  }
  return f;
}

inline std::uint16_t websocket_close_code_of(const std::string& bytes, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<std::uint8_t>(bytes[at]) << 8) |
                                    static_cast<std::uint8_t>(bytes[at + 1]));
}

// The status code of the first Close frame in `bytes` (server frames are unmasked), none without one.
inline std::optional<std::uint16_t> websocket_close_code(const std::string& bytes) {
  std::size_t at = 0;
  while (auto f = websocket_frame_at(bytes, at)) {
    if (f->opcode == 0x8) {
      if (f->length < 2 || at + f->head + 2 > bytes.size()) return std::nullopt;
      return websocket_close_code_of(bytes, at + f->head);
    }
    at += f->head + f->length;
  }
  return std::nullopt;
}

inline std::optional<RawSocket::Frame> RawSocket::read_frame(std::chrono::milliseconds limit) {
  Frame out;
  for (;;) {
    if (auto f = websocket_frame_at(pending_, 0); f && pending_.size() >= f->head + f->length) {
      if (f->opcode != 0) out.opcode = f->opcode;  // a continuation keeps the first fragment's
      out.payload.append(pending_, f->head, f->length);
      pending_.erase(0, f->head + f->length);
      if (f->fin) return out;
      continue;
    }
    auto chunk = read_some(limit);
    if (!chunk || chunk->empty()) return std::nullopt;
    pending_ += *chunk;
  }
}

}  // namespace tarvo::test
