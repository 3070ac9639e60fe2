#pragma once

#include "platform/socket.h"

namespace cvtest {

// Whether a connection waits in the queue of the listening `listener`; the
// connection is left there. Never blocks.
bool ConnectionWaiting(cv::platform::SocketHandle listener);

// A loopback TCP port that had no listener a moment ago (bound, then freed).
// 0 when none could be bound.
int FreedLoopbackPort();

// A TCP listener on a free loopback port that never accepts: connections
// wait in its queue, so a client gets no byte, and the test can tell whether
// anything connected at all.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  int port() const { return port_; }
  bool anyConnection() const { return ConnectionWaiting(socket_); }

 private:
  cv::platform::SocketHandle socket_ = cv::platform::kInvalidSocket;
  int port_ = 0;
};

}  // namespace cvtest
