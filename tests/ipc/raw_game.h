#pragma once

// A game peer for the local service that speaks the frame format with its
// own bytes: plain POSIX sockets and a header written and read by hand, so
// that it shares nothing with the launcher's transport code.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace cvtest {

struct RawFrame {
  std::uint16_t opcode = 0;
  std::uint16_t version = 0;
  std::string payload;
  nlohmann::json json() const { return nlohmann::json::parse(payload, nullptr, false); }
};

// The 8 header bytes of a frame: length, opcode, version, big-endian.
inline std::string FrameHeader(std::uint32_t length, std::uint16_t opcode, std::uint16_t version = 1) {
  std::string h(8, '\0');
  h[0] = static_cast<char>(length >> 24);
  h[1] = static_cast<char>(length >> 16);
  h[2] = static_cast<char>(length >> 8);
  h[3] = static_cast<char>(length);
  h[4] = static_cast<char>(opcode >> 8);
  h[5] = static_cast<char>(opcode);
  h[6] = static_cast<char>(version >> 8);
  h[7] = static_cast<char>(version);
  return h;
}

class RawGame {
 public:
  RawGame() = default;
  ~RawGame() { Close(); }
  RawGame(const RawGame&) = delete;
  RawGame& operator=(const RawGame&) = delete;
  RawGame(RawGame&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }

  // Connects to 127.0.0.1:port. Every later read and write gives up after
  // `timeoutSeconds`, so a peer that never answers fails the test instead
  // of hanging it.
  bool Connect(std::uint16_t port, int timeoutSeconds = 20) {
    Close();
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    timeval tv{};
    tv.tv_sec = timeoutSeconds;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      Close();
      return false;
    }
    return true;
  }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  bool SendRaw(std::uint16_t opcode, const std::string& payload, std::uint16_t version = 1) {
    const std::string bytes =
        FrameHeader(static_cast<std::uint32_t>(payload.size()), opcode, version) + payload;
    return WriteAll(bytes.data(), bytes.size());
  }

  bool Send(std::uint16_t opcode, const nlohmann::json& body) { return SendRaw(opcode, body.dump()); }

  std::optional<RawFrame> Read() {
    unsigned char h[8];
    if (!ReadAll(h, sizeof h)) return std::nullopt;
    RawFrame f;
    const std::uint32_t len =
        (std::uint32_t{h[0]} << 24) | (std::uint32_t{h[1]} << 16) | (std::uint32_t{h[2]} << 8) | h[3];
    f.opcode = static_cast<std::uint16_t>((h[4] << 8) | h[5]);
    f.version = static_cast<std::uint16_t>((h[6] << 8) | h[7]);
    if (len > (16u << 20)) return std::nullopt;
    f.payload.resize(len);
    if (len > 0 && !ReadAll(f.payload.data(), len)) return std::nullopt;
    return f;
  }

  std::optional<RawFrame> Call(std::uint16_t opcode, const nlohmann::json& body) {
    if (!Send(opcode, body)) return std::nullopt;
    return Read();
  }

  // True when the service closed the connection with nothing (more) sent
  // (a reset counts: closing with bytes of ours still unread resets it);
  // false when bytes arrived or the time-out passed first.
  bool ClosedWithoutData() {
    char c;
    ssize_t n;
    do {
      n = ::recv(fd_, &c, 1, 0);
    } while (n < 0 && errno == EINTR);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

  int fd() const { return fd_; }

 private:
  bool WriteAll(const char* p, std::size_t n) {
    while (n > 0) {
      ssize_t w = ::send(fd_, p, n, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      p += w;
      n -= static_cast<std::size_t>(w);
    }
    return true;
  }
  bool ReadAll(void* out, std::size_t n) {
    auto* p = static_cast<char*>(out);
    while (n > 0) {
      ssize_t r = ::recv(fd_, p, n, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      p += r;
      n -= static_cast<std::size_t>(r);
    }
    return true;
  }

  int fd_ = -1;
};

}  // namespace cvtest
