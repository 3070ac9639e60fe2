#pragma once

// A game peer for the local service that speaks the frame format with its
// own bytes: the system's sockets (support/raw_socket.h) and a header
// written and read by hand, so that it shares nothing with the launcher's
// transport code.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "support/raw_socket.h"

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
  RawGame(RawGame&& o) noexcept : socket_(o.socket_) { o.socket_ = kNoRawSocket; }

  // Connects to 127.0.0.1:port. Every later read and write gives up after
  // `timeoutSeconds`, so a peer that never answers fails the test instead
  // of hanging it.
  bool Connect(std::uint16_t port, int timeoutSeconds = 20) {
    Close();
    socket_ = RawConnectLoopback(port, timeoutSeconds);
    return socket_ != kNoRawSocket;
  }

  void Close() {
    RawClose(socket_);
    socket_ = kNoRawSocket;
  }

  // Sends this side's end of the stream; the service reads no more.
  bool ShutdownWrite() { return RawShutdownWrite(socket_); }
  // Makes the next Close reset the connection.
  void ResetOnClose() { RawResetOnClose(socket_); }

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
    const long n = RawRecv(socket_, &c, 1);
    return n == 0 || n == kRawReset;
  }

  // Sends exactly these bytes, whatever they are (half a frame, no frame).
  bool WriteAll(const void* bytes, std::size_t n) {
    auto* p = static_cast<const char*>(bytes);
    while (n > 0) {
      const long w = RawSend(socket_, p, n);
      if (w <= 0) return false;
      p += w;
      n -= static_cast<std::size_t>(w);
    }
    return true;
  }
  bool WriteAll(const std::string& bytes) { return WriteAll(bytes.data(), bytes.size()); }

 private:
  bool ReadAll(void* out, std::size_t n) {
    auto* p = static_cast<char*>(out);
    while (n > 0) {
      const long r = RawRecv(socket_, p, n);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<std::size_t>(r);
    }
    return true;
  }

  RawSocket socket_ = kNoRawSocket;
};

}  // namespace cvtest
