#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace cvtest {

// Stands in for the launcher's local service where only a game's own side is
// under test: listens on a free loopback port and answers every request of
// the local game protocol with {"ok":true} (the hello with the hello-reply
// opcode), enough for the demo game to play through and stay. Records when
// each hello arrived. Connections are served until the object ends.
class GamePeer {
 public:
  using Clock = std::chrono::steady_clock;

  GamePeer();
  ~GamePeer();
  GamePeer(const GamePeer&) = delete;
  GamePeer& operator=(const GamePeer&) = delete;

  std::uint16_t port() const { return port_; }
  int hellos() const;
  std::vector<Clock::time_point> helloTimes() const;

 private:
  void Serve();
  void Answer(int connection);

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<Clock::time_point> helloTimes_;
  // Touched by the accept thread only, until the destructor has joined it.
  std::vector<int> connections_;
  std::vector<std::thread> answering_;
  std::thread thread_;
};

}  // namespace cvtest
