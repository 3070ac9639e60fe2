/*
 * Gives tests loopback ports by binding port 0 and reading back the number chosen: one is freed at
 * once, the other stays held for the listener's lifetime.
 */
#include "support/socket_probe.h"

namespace cvtest {

int FreedLoopbackPort() {
  const cv::platform::SocketHandle s = cv::platform::ListenTcp4("127.0.0.1", 0, 1);
  if (s == cv::platform::kInvalidSocket) return 0;
  const int port = cv::platform::SocketLocalPort(s);
  cv::platform::CloseSocket(s);
  return port;
}

SilentListener::SilentListener() : socket_(cv::platform::ListenTcp4("127.0.0.1", 0, 16)) {
  if (socket_ != cv::platform::kInvalidSocket) port_ = cv::platform::SocketLocalPort(socket_);
}

SilentListener::~SilentListener() { cv::platform::CloseSocket(socket_); }

}  // namespace cvtest
