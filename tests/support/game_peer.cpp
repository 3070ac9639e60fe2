/*
 * Plays a small TCP server on the loopback address: one thread accepts, and each connection gets
 * its own thread that answers every complete frame with the same JSON body. Arrival times of
 * frames with opcode 1 are collected under a mutex, so a test can read them while the threads run.
 */
#include "support/game_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace cvtest {
namespace {

// TCP may deliver a frame in pieces, so this reads on until n bytes are there. It also returns
// false when the other side closes partway.
bool ReadAll(int fd, void* data, size_t n) {
  char* p = static_cast<char*>(data);
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

}  // namespace

GamePeer::GamePeer() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, which lets the system choose one; getsockname below reads it back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 8) != 0)
    return;
  socklen_t len = sizeof addr;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { Serve(); });
}

GamePeer::~GamePeer() {
  stop_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  // After this join nothing adds to the two vectors any more, so they are walked without a lock.
  // The connections are shut down to wake blocked reads, and closed only after their threads
  // ended, so no thread uses a descriptor number that was given out again.
  if (thread_.joinable()) thread_.join();
  ::close(listener_);
  for (int c : connections_) ::shutdown(c, SHUT_RDWR);
  for (std::thread& t : answering_) t.join();
  for (int c : connections_) ::close(c);
}

int GamePeer::hellos() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(helloTimes_.size());
}

std::vector<GamePeer::Clock::time_point> GamePeer::helloTimes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return helloTimes_;
}

void GamePeer::Serve() {
  while (!stop_) {
    int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    connections_.push_back(c);
    answering_.emplace_back([this, c] { Answer(c); });
  }
}

void GamePeer::Answer(int c) {
  unsigned char h[8];
  while (ReadAll(c, h, 8)) {
    // Length and opcode are big-endian; the last two header bytes are not looked at. 00 00 00 0B
    // 00 01 means 11 body bytes and opcode 1.
    const uint32_t n = (uint32_t{h[0]} << 24) | (uint32_t{h[1]} << 16) | (uint32_t{h[2]} << 8) | h[3];
    const uint16_t op = static_cast<uint16_t>((h[4] << 8) | h[5]);
    std::string body(n, '\0');
    if (n > (1u << 20) || !ReadAll(c, body.data(), n)) break;
    if (op == 1) {
      std::lock_guard<std::mutex> lock(mutex_);
      helloTimes_.push_back(Clock::now());
    }
    const std::string reply = R"({"ok":true})";
    const uint16_t replyOp = op == 1 ? 2 : static_cast<uint16_t>(op + 1);
    // The reply is 11 bytes long, so its length fits the lowest length byte; a body over 255 bytes
    // would need the others too.
    const unsigned char r[8] = {0,
                                0,
                                0,
                                static_cast<unsigned char>(reply.size()),
                                static_cast<unsigned char>(replyOp >> 8),
                                static_cast<unsigned char>(replyOp),
                                0,
                                1};
    if (::send(c, r, 8, MSG_NOSIGNAL) != 8) break;
    if (::send(c, reply.data(), reply.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(reply.size())) break;
  }
}

}  // namespace cvtest
