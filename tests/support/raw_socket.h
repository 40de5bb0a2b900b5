#pragma once
// A client on a raw loopback socket, for tests that must send what a well-behaved client never would: a
// head a byte at a time, nothing at all, an oversized head, a WebSocket frame larger than the server takes.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace tarvo::test {

class RawSocket {
 public:
  // Connects to 127.0.0.1:`port`; connected() tells whether it worked.
  explicit RawSocket(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  RawSocket(RawSocket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  RawSocket& operator=(RawSocket&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  ~RawSocket() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool connected() const { return fd_ >= 0; }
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

// The status code of the first Close frame in `bytes` (server frames are unmasked), none without one.
inline std::optional<std::uint16_t> websocket_close_code(const std::string& bytes) {
  std::size_t at = 0;
  while (at + 2 <= bytes.size()) {
    const auto opcode = static_cast<std::uint8_t>(bytes[at]) & 0x0F;
    std::uint64_t length = static_cast<std::uint8_t>(bytes[at + 1]) & 0x7F;
    std::size_t head = 2;
    if (length == 126) {
      if (at + 4 > bytes.size()) return std::nullopt;
      length = (static_cast<std::uint8_t>(bytes[at + 2]) << 8) | static_cast<std::uint8_t>(bytes[at + 3]);
      head = 4;
    } else if (length == 127) {
      return std::nullopt;  // servers here never send such frames
    }
    if (opcode == 0x8) {
      if (length < 2 || at + head + 2 > bytes.size()) return std::nullopt;
      return static_cast<std::uint16_t>((static_cast<std::uint8_t>(bytes[at + head]) << 8) |
                                        static_cast<std::uint8_t>(bytes[at + head + 1]));
    }
    at += head + length;
  }
  return std::nullopt;
}

}  // namespace tarvo::test
